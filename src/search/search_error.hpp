// The failures of the search statements: a fixed prefix before the
// database's own message.
#pragma once

#include <exception>
#include <string_view>

namespace ormelk::search {

// Throws ServiceError (Database) whose detail() is `prefix` followed by the
// failure's text (a ServiceError's detail(), else what()); the SQLite
// result code is kept when there is one.
[[noreturn]] void throw_search_error(std::string_view prefix, const std::exception& error);

// The primary SQLite result code of a failure, or -1 when it has none.
int primary_sqlite_code(const std::exception& error) noexcept;

}  // namespace ormelk::search
