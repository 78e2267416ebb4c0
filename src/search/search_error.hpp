// The failures of the search statements: a fixed prefix before the
// database's own message.
#pragma once

#include <exception>
#include <string_view>

#include "db/connection.hpp"

namespace ormelk::search {

// Throws ServiceError (Database) whose detail() is `prefix` followed by the
// failure's text (a ServiceError's detail(), else what()); the SQLite
// result code is kept when there is one.
[[noreturn]] void throw_search_error(std::string_view prefix, const std::exception& error);

using db::primary_sqlite_code;

}  // namespace ormelk::search
