/*
 * Reads single columns of a statement's current row without SQLite's implicit conversions, so the
 * text '12' is refused where an integer is expected. The public readers first ask storage_class
 * for the value's type, which also checks the index, and pass it to a private read or write helper
 * only if the type fits. The optional variants accept NULL as well. Refused values end in
 * throw_column_error, whose ServiceError carries SQLITE_MISMATCH; list readers can catch it to
 * skip a row.
 */
#include "db/columns.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ormelk::db {
namespace {

// Gives the storage class its SQL name for error messages.
const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
  }
  return "unknown";
}

// The index is checked before getColumn, so a wrong one is reported as a ServiceError like other
// column problems. The statement must stand on a row.
int storage_class(const SQLite::Statement& stmt, int index) {
  if (index < 0 || index >= stmt.getColumnCount()) {
    throw_column_error(stmt, index, "no such column index");
  }
  return stmt.getColumn(index).getType();
}

// Being noreturn, it lets the callers go straight on to a helper that relies on the class. A NULL
// in column 2 named title reads "column 2 (title): expected TEXT, found NULL".
[[noreturn]] void wrong_class(const SQLite::Statement& stmt, int index, const char* expected,
                              int found) {
  throw_column_error(stmt, index,
                     fmt::format("expected {}, found {}", expected, class_name(found)));
}

constexpr std::string_view kNotUtf8 = "TEXT is not valid UTF-8";

// The stored bytes of a TEXT column, valid until the statement moves on.
std::string_view text_bytes(const SQLite::Statement& stmt, int index) {
  const SQLite::Column column = stmt.getColumn(index);
  // The length comes from getBytes and not from a terminator, so a NUL inside the text is kept.
  // The pointer is fetched before the size, the order SQLite advises.
  const char* data = static_cast<const char*>(column.getBlob());
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(column.getBytes()));
}

// Copies the bytes before checking them, so the result outlives the next step of the statement.
std::string read_text(const SQLite::Statement& stmt, int index) {
  std::string text(text_bytes(stmt, index));
  if (!base::is_valid_utf8(text)) throw_column_error(stmt, index, kNotUtf8);
  return text;
}

// Passes the stored bytes to the writer without building a std::string; a false from the writer is
// reported as invalid UTF-8.
void write_text(base::JsonWriter& out, const SQLite::Statement& stmt, int index) {
  if (!out.string(text_bytes(stmt, index))) throw_column_error(stmt, index, kNotUtf8);
}

std::int64_t read_int64(const SQLite::Statement& stmt, int index) {
  return stmt.getColumn(index).getInt64();
}

// A stored 2 is an error here, not true.
bool read_bool(const SQLite::Statement& stmt, int index) {
  const std::int64_t value = read_int64(stmt, index);
  if (value != 0 && value != 1) throw_column_error(stmt, index, "boolean is neither 0 nor 1");
  return value == 1;
}

// The caller passes the class it has already checked. An INTEGER 3 gives 3.0; integers beyond 2^53
// in size may be rounded.
double read_real(const SQLite::Statement& stmt, int index, int type) {
  const SQLite::Column column = stmt.getColumn(index);
  return type == SQLITE_INTEGER ? static_cast<double>(column.getInt64()) : column.getDouble();
}

std::vector<std::uint8_t> read_blob(const SQLite::Statement& stmt, int index) {
  const SQLite::Column column = stmt.getColumn(index);
  const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
  const auto size = static_cast<std::size_t>(column.getBytes());
  // SQLite gives a null pointer for a BLOB of zero length, so that case must not reach the pointer
  // arithmetic.
  if (data == nullptr || size == 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace

// Has to cope with a bad index itself, since storage_class reports one through it: index 7 of 3
// columns gives "column 7 (?): no such column index".
void throw_column_error(const SQLite::Statement& stmt, int index, std::string_view problem) {
  std::string name = "?";
  if (index >= 0 && index < stmt.getColumnCount()) {
    const char* column_name = stmt.getColumnName(index);
    if (column_name != nullptr) name = column_name;
  }
  throw base::ServiceError::database(fmt::format("column {} ({}): {}", index, name, problem),
                                     SQLITE_MISMATCH);
}

std::string column_text(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_TEXT) wrong_class(stmt, index, "TEXT", type);
  return read_text(stmt, index);
}

// NULL is sorted out before the class check; an empty text is a value and gives an empty string,
// not nullopt.
std::optional<std::string> column_optional_text(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) wrong_class(stmt, index, "TEXT or NULL", type);
  return read_text(stmt, index);
}

std::int64_t column_int64(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_INTEGER) wrong_class(stmt, index, "INTEGER", type);
  return read_int64(stmt, index);
}

std::optional<std::int64_t> column_optional_int64(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) wrong_class(stmt, index, "INTEGER or NULL", type);
  return read_int64(stmt, index);
}

bool column_bool(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_INTEGER) wrong_class(stmt, index, "INTEGER", type);
  return read_bool(stmt, index);
}

std::optional<bool> column_optional_bool(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) wrong_class(stmt, index, "INTEGER or NULL", type);
  return read_bool(stmt, index);
}

// Integers are accepted too, as a whole number may be stored as INTEGER; text such as '1.5' is
// refused.
double column_real(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) wrong_class(stmt, index, "REAL", type);
  return read_real(stmt, index, type);
}

std::optional<double> column_optional_real(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    wrong_class(stmt, index, "REAL or NULL", type);
  }
  return read_real(stmt, index, type);
}

std::vector<std::uint8_t> column_blob(const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_BLOB) wrong_class(stmt, index, "BLOB", type);
  return read_blob(stmt, index);
}

// A BLOB of zero length gives an empty vector inside the optional, which keeps it apart from NULL.
std::optional<std::vector<std::uint8_t>> column_optional_blob(const SQLite::Statement& stmt,
                                                              int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) wrong_class(stmt, index, "BLOB or NULL", type);
  return read_blob(stmt, index);
}

void write_text_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type != SQLITE_TEXT) wrong_class(stmt, index, "TEXT", type);
  write_text(out, stmt, index);
}

// NULL is written as a JSON null, so the column still has a value in the output.
void write_optional_text_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index) {
  const int type = storage_class(stmt, index);
  if (type == SQLITE_NULL) return out.null();
  if (type != SQLITE_TEXT) wrong_class(stmt, index, "TEXT or NULL", type);
  write_text(out, stmt, index);
}

// The column is read before the writer is called, so a value of the wrong class throws with
// nothing written for it.
void write_int64_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index) {
  out.integer(column_int64(stmt, index));
}

// Reads through column_optional_int64, so the class check also comes before any output here.
void write_optional_int64_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index) {
  const std::optional<std::int64_t> value = column_optional_int64(stmt, index);
  if (value) return out.integer(*value);
  out.null();
}

}  // namespace ormelk::db
