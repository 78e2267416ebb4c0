/*
 * Answers the skill operations, testing database() first because the in-memory store has no
 * skills: without a database each operation returns an empty page, zero counts or NoSkillStorage
 * at once. With one, the arguments go into a job, the two reads through run_db_read_blocking and
 * the deletion through run_db_blocking.
 */
#include "store/skills.hpp"

#include <utility>

#include "db/blocking.hpp"

namespace ormelk::store {

namespace asio = boost::asio;

asio::awaitable<db::SkillsPage> list_project_skills(SharedSessionStore store,
                                                    std::string project_id,
                                                    std::optional<std::string> sort_by,
                                                    std::int64_t limit, std::int64_t offset) {
  // Past this test database() is known to be non-null, which the double dereference below relies
  // on.
  if (!store->database()) co_return db::SkillsPage{};
  // The strings are moved into the job, so the parameters must not be read after this point.
  auto job = [project_id = std::move(project_id), sort_by = std::move(sort_by), limit,
              offset](SQLite::Database& c) {
    return db::query_project_skills(c, project_id, sort_by, limit, offset);
  };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<db::SkillStats> project_skill_stats(SharedSessionStore store,
                                                    std::string project_id) {
  if (!store->database()) co_return db::SkillStats{};
  auto job = [project_id = std::move(project_id)](SQLite::Database& c) {
    return db::count_project_skills(c, project_id);
  };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<SkillRemoval> delete_skill(SharedSessionStore store, std::int64_t id) {
  if (!store->database()) co_return SkillRemoval::NoSkillStorage;
  auto job = [id](SQLite::Database& c) { return db::delete_skill_row(c, id); };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t removed = co_await std::move(task);
  // The row count tells a removed skill from an unknown id.
  co_return removed > 0 ? SkillRemoval::Removed : SkillRemoval::NoSuchSkill;
}

}  // namespace ormelk::store
