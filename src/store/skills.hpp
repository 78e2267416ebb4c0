// The skill operations of the routes, answered by whichever store is open.
// The in-memory store keeps no skills: it lists none, counts zeros and has
// no skill to delete.
//
// The database operations throw ServiceError; a failure is SQLite's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/skill_queries.hpp"
#include "store/store.hpp"

namespace ormelk::store {

// One page of the project's skills with their linked sessions (see
// db::query_project_skills), on the reader; none in memory.
boost::asio::awaitable<db::SkillsPage> list_project_skills(SharedSessionStore store,
                                                           std::string project_id,
                                                           std::optional<std::string> sort_by,
                                                           std::int64_t limit, std::int64_t offset);

// The project's three skill counts, on the reader; zeros in memory. Never
// throws for a failing count (it is 0).
boost::asio::awaitable<db::SkillStats> project_skill_stats(SharedSessionStore store,
                                                           std::string project_id);

enum class SkillRemoval { Removed, NoSuchSkill, NoSkillStorage };

// Removes the skill with its links and embedding, on the writer.
boost::asio::awaitable<SkillRemoval> delete_skill(SharedSessionStore store, std::int64_t id);

}  // namespace ormelk::store
