// The failures of the context statements: a fixed prefix before the
// database's own message.
#pragma once

#include <exception>
#include <string_view>

namespace ormelk::context {

// Throws ServiceError (Database) whose detail() is `prefix` followed by the
// failure's text (a ServiceError's detail(), else what()).
[[noreturn]] void throw_prefixed(std::string_view prefix, const std::exception& error);

}  // namespace ormelk::context
