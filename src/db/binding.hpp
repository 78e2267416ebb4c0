// Binding optional values to statement parameters: NULL when absent. Texts
// are bound without a copy, so the value must stay alive and unchanged until
// the statement has run.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ormelk::db {

void bind_optional(SQLite::Statement& statement, int index,
                   const std::optional<std::string>& value);
void bind_optional(SQLite::Statement& statement, int index,
                   const std::optional<std::int64_t>& value);

}  // namespace ormelk::db
