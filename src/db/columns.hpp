// Strict readers of result columns, used by every query of the service.
//
// Each reader takes the statement positioned on a row and a column index,
// checks the value's storage class (not its declared type) and converts it.
// A mismatch throws ServiceError (Database) naming the column: a TEXT that
// is not valid UTF-8, an INTEGER outside the target type, a boolean other
// than 0/1, or any other storage class than the one the reader accepts.
// The optional readers map NULL to std::nullopt; the plain ones refuse NULL.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"

namespace ormelk::db {

std::string column_text(const SQLite::Statement& stmt, int index);
std::optional<std::string> column_optional_text(const SQLite::Statement& stmt, int index);

std::int64_t column_int64(const SQLite::Statement& stmt, int index);
std::optional<std::int64_t> column_optional_int64(const SQLite::Statement& stmt, int index);

// 0 or 1 stored as INTEGER.
bool column_bool(const SQLite::Statement& stmt, int index);
std::optional<bool> column_optional_bool(const SQLite::Statement& stmt, int index);

// REAL; an INTEGER is accepted and widened.
double column_real(const SQLite::Statement& stmt, int index);
std::optional<double> column_optional_real(const SQLite::Statement& stmt, int index);

// BLOB; a zero-length BLOB reads as an empty vector.
std::vector<std::uint8_t> column_blob(const SQLite::Statement& stmt, int index);
std::optional<std::vector<std::uint8_t>> column_optional_blob(const SQLite::Statement& stmt,
                                                              int index);

// The same reads written straight into a JSON text, for rows that go into a
// response body without a value in between; NULL is written as null by the
// optional ones. Checks and errors are those above, except that a TEXT is
// checked for UTF-8 while it is copied: after a throw part of the value may
// be written, and the caller rewinds `out` to before the row.
void write_text_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index);
void write_optional_text_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index);
void write_int64_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index);
void write_optional_int64_column(base::JsonWriter& out, const SQLite::Statement& stmt, int index);

// Throws the reader's ServiceError for column `index` of `stmt`.
[[noreturn]] void throw_column_error(const SQLite::Statement& stmt, int index,
                                     std::string_view problem);

// An INTEGER that must fit `T` (e.g. std::uint32_t, int).
template <std::integral T>
T column_integer(const SQLite::Statement& stmt, int index) {
  const std::int64_t value = column_int64(stmt, index);
  if (!std::in_range<T>(value)) throw_column_error(stmt, index, "integer out of range");
  return static_cast<T>(value);
}

template <std::integral T>
std::optional<T> column_optional_integer(const SQLite::Statement& stmt, int index) {
  const std::optional<std::int64_t> value = column_optional_int64(stmt, index);
  if (!value) return std::nullopt;
  if (!std::in_range<T>(*value)) throw_column_error(stmt, index, "integer out of range");
  return static_cast<T>(*value);
}

}  // namespace ormelk::db
