// The counting statements of a project's memories: its statistics and the
// tag lists its memories carry. A memory counts for the project of its
// session (not its own project_id) and only when not in state "removed".
//
// Both run on a connection the caller holds and throw ServiceError
// (Database, SQLite's own text as detail()) when a statement fails.
#pragma once

#include <SQLiteCpp/Database.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace ormelk::db {

// {"total_count", "by_type": [{"memory_type", "count"}, ...] most numerous
// first, "validated_count", "avg_confidence" (0.0 without memories),
// "sessions_with_memories"} in that order. A by_type row that does not
// read is left out.
nlohmann::ordered_json project_memory_stats(SQLite::Database& connection,
                                            const std::string& project_id);

// Calls `visit` with the tags text of every counted memory whose text is
// neither empty nor "[]"; rows whose text is not TEXT are passed over.
void for_each_project_memory_tags(SQLite::Database& connection, const std::string& project_id,
                                  const std::function<void(std::string_view tags)>& visit);

}  // namespace ormelk::db
