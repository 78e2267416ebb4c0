#include "db/binding.hpp"

#include <cstring>

namespace ormelk::db {

void bind_optional(SQLite::Statement& statement, int index,
                   const std::optional<std::string>& value) {
  if (!value) {
    statement.bind(index);
    return;
  }
  // Bound with its terminator when it holds no NUL, so that SQLite knows the
  // text ends in one and a reader of it (the full-text index) takes it as it
  // is, instead of copying it to add one.
  if (std::memchr(value->data(), 0, value->size()) == nullptr) {
    statement.bindNoCopy(index, value->c_str());  // length read up to the terminator
    return;
  }
  statement.bindNoCopy(index, *value);
}

void bind_optional(SQLite::Statement& statement, int index,
                   const std::optional<std::int64_t>& value) {
  if (value) {
    statement.bind(index, static_cast<std::int64_t>(*value));
  } else {
    statement.bind(index);
  }
}

}  // namespace ormelk::db
