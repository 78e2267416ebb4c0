/*
 * Runs one maintenance task over the projects of the database, one at a time, and turns each
 * project's result into log lines, app events and run totals. task_spec binds a kind's settings
 * and time-out to one of four job coroutines; run_task lists the project ids, awaits each job
 * through wait_for_job and hands what came back to report_project. The jobs translate their own
 * result types into a JobOutcome, so the loop depends on the kind only for its texts and events. A
 * failed job comes back as a value that is counted and announced, and the loop goes on.
 */
#include "scheduler/task_runner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "ai/memories/ranking.hpp"
#include "base/log.hpp"
#include "db/blocking.hpp"
#include "db/maintenance_queries.hpp"
#include "scheduler/cleanup_jobs.hpp"
#include "scheduler/embedding_refresh.hpp"
#include "scheduler/job_wait.hpp"

namespace ormelk::scheduler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The texts of one kind; "{}" placeholders as in the log lines.
struct KindTexts {
  std::string_view target;
  std::string_view job_error;  // project id, error
  std::string_view abnormal;   // project id, description
  std::string_view timed_out;  // project id
  // Sent in the error event, while timed_out goes to the log. It spells out the seconds set in
  // task_spec, so the two have to change together; a spec with another time-out still sends this
  // text.
  std::string_view timeout_event;
  std::string_view summary;  // processed, changed
};

const KindTexts& texts_of(ScheduledTaskKind kind) {
  // Indexed by task_position, so the rows must stay in enumerator order and each kind needs one; a
  // missing row would make the lookup read past the end.
  static const KindTexts kTexts[] = {
      {"ormelk::scheduler::tasks::ranking", "Failed to rank project {}: {}",
       "Ranking task panicked for project {}: {}", "Ranking timed out for project {}",
       "Ranking timed out after 60 seconds", "{} memories evaluated, {} state changes"},
      {"ormelk::scheduler::tasks::duplicate_cleanup", "Duplicate cleanup failed for project {}: {}",
       "Duplicate cleanup panicked for project {}: {}",
       "Duplicate cleanup timed out for project {}", "Timed out after 120 seconds",
       "{} memories scanned, {} duplicates removed"},
      {"ormelk::scheduler::tasks::embedding_refresh", "Embedding refresh failed for project {}: {}",
       "Embedding refresh panicked for project {}: {}",
       "Embedding refresh timed out for project {}", "Timed out after 300 seconds",
       "{} missing embeddings found, {} embedded"},
      {"ormelk::scheduler::tasks::skill_cleanup", "Skill cleanup failed for project {}: {}",
       "Skill cleanup panicked for project {}: {}", "Skill cleanup timed out for project {}",
       "Timed out after 120 seconds", "{} skills scanned, {} duplicates removed"},
  };
  return kTexts[task_position(kind)];
}

// Formats a text picked at run time, so its placeholders aren't checked at compile time: with
// fewer arguments than placeholders fmt throws format_error. Arguments must come in the order
// noted at the KindTexts fields.
template <class... Args>
std::string fill(std::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

// ---- the four jobs, in the runner's terms ----------------------------------

asio::awaitable<JobOutcome> ranking_job(std::shared_ptr<db::Database> db, std::string project_id,
                                        std::uint64_t batch_size) {
  auto ranked = ai::rank_project_job(std::move(db), project_id, batch_size);
  ai::RankingOutcome outcome = co_await std::move(ranked);
  if (auto* error = std::get_if<std::string>(&outcome)) co_return std::move(*error);
  const auto& r = std::get<ai::RankingResult>(outcome);
  ProjectReport report;
  report.processed = r.memories_evaluated;
  // Promotions, demotions and removals all count as changes: 40 evaluated with 3 promoted, 2
  // demoted and 1 removed gives processed 40 and changed 6.
  report.changed = r.promoted + r.demoted + r.removed;
  // A project with nothing evaluated gets no INFO line, but its completion event is still filled
  // in below.
  if (r.memories_evaluated > 0) {
    report.info =
        fmt::format("Ranked project {}: {} evaluated, {} promoted, {} demoted, {} removed",
                    project_id, r.memories_evaluated, r.promoted, r.demoted, r.removed);
  }
  report.completion = model::RankingComplete{project_id, r.promoted, r.demoted, r.removed};
  co_return report;
}

// The report of a clean-up that scanned and removed.
ProjectReport cleanup_report(ScheduledTaskKind kind, const std::string& project_id,
                             std::uint64_t scanned, std::uint64_t removed) {
  ProjectReport report;
  report.processed = scanned;
  report.changed = removed;
  // A scan that removed nothing stays out of the log; its counts still reach the totals and the
  // event.
  if (removed > 0) {
    const char* what =
        kind == ScheduledTaskKind::SkillCleanup ? "Skill cleanup" : "Duplicate cleanup";
    report.info = fmt::format("{} for project {}: {} scanned, {} removed", what, project_id,
                              scanned, removed);
  }
  report.completion = model::SchedulerTaskComplete{
      std::string(task_kind_name(kind)), project_id,
      fmt::format("{} scanned, {} duplicates removed", scanned, removed)};
  return report;
}

// The `db` parameter lives in the coroutine frame and so keeps the database alive while
// run_db_blocking works on a reference to it. The closure copies the project id because the report
// needs it again after the wait.
asio::awaitable<JobOutcome> duplicate_cleanup_job(std::shared_ptr<db::Database> db,
                                                  std::string project_id, double threshold,
                                                  std::uint64_t batch_size) {
  auto job = [project_id, threshold, batch_size](SQLite::Database& connection) {
    return cleanup_duplicate_memories(connection, project_id, threshold, batch_size);
  };
  auto outcome = co_await db::run_db_blocking(*db, std::move(job));
  if (auto* error = std::get_if<std::string>(&outcome)) co_return std::move(*error);
  const auto& stats = std::get<DuplicateCleanupStats>(outcome);
  co_return cleanup_report(ScheduledTaskKind::DuplicateCleanup, project_id, stats.scanned,
                           stats.removed);
}

asio::awaitable<JobOutcome> skill_cleanup_job(std::shared_ptr<db::Database> db,
                                              std::string project_id, double threshold,
                                              std::uint64_t batch_size) {
  auto job = [project_id, threshold, batch_size](SQLite::Database& connection) {
    return cleanup_duplicate_skills(connection, project_id, threshold, batch_size);
  };
  auto outcome = co_await db::run_db_blocking(*db, std::move(job));
  if (auto* error = std::get_if<std::string>(&outcome)) co_return std::move(*error);
  const auto& stats = std::get<SkillCleanupStats>(outcome);
  co_return cleanup_report(ScheduledTaskKind::SkillCleanup, project_id, stats.scanned,
                           stats.removed);
}

// Items that fail don't fail the job: 5 missing, 3 embedded and 2 failed gives processed 5,
// changed 3 and adds 2 to the run's errors. Only an error text for the refresh as a whole makes
// the project a failed one.
asio::awaitable<JobOutcome> embedding_refresh_job(std::shared_ptr<db::Database> db,
                                                  std::string project_id,
                                                  std::uint64_t batch_size) {
  auto refresh =
      refresh_missing_embeddings(std::move(db), project_id, batch_size, ai::embed_memory_text);
  auto outcome = co_await std::move(refresh);
  if (auto* error = std::get_if<std::string>(&outcome)) co_return std::move(*error);
  const auto& s = std::get<EmbeddingRefreshStats>(outcome);
  ProjectReport report;
  report.processed = s.missing;
  report.changed = s.embedded;
  report.failed = s.failed;
  // Failures alone give no INFO line; they show in the completion event and in the error total.
  if (s.embedded > 0) {
    report.info =
        fmt::format("Embedding refresh for project {}: {} missing, {} embedded, {} failed",
                    project_id, s.missing, s.embedded, s.failed);
  }
  report.completion = model::SchedulerTaskComplete{
      "embedding_refresh", project_id,
      fmt::format("{} missing, {} embedded, {} failed", s.missing, s.embedded, s.failed)};
  co_return report;
}

// ---- the run -----------------------------------------------------------------

model::AppEvent start_event(ScheduledTaskKind kind, const std::string& project_id) {
  // Ranking has event types of its own; the other kinds share one type and are told apart by the
  // task name in it.
  if (kind == ScheduledTaskKind::Ranking) return model::RankingStart{project_id};
  return model::SchedulerTaskStart{std::string(task_kind_name(kind)), project_id};
}

model::AppEvent error_event(ScheduledTaskKind kind, const std::string& project_id,
                            std::string error) {
  if (kind == ScheduledTaskKind::Ranking) return model::RankingError{project_id, std::move(error)};
  return model::SchedulerTaskError{std::string(task_kind_name(kind)), project_id, std::move(error)};
}

using Listing = std::variant<std::vector<std::string>, std::string>;

// The project ids, or the listing's failure text.
asio::awaitable<Listing> project_ids(std::shared_ptr<db::Database> db) {
  auto job = [](SQLite::Database& connection) { return db::list_project_ids(connection); };
  std::optional<std::string> abnormal;
  // Both ways to fail, an error text returned and an exception thrown, end in the same prefixed
  // text, so run_task has a single failure case to handle.
  try {
    Listing listed = co_await db::run_db_blocking(*db, std::move(job));
    if (auto* error = std::get_if<std::string>(&listed)) {
      co_return "Failed to get project IDs: " + *error;
    }
    co_return listed;
  } catch (...) {
    abnormal = describe_abnormal_end(std::current_exception());
  }
  co_return "Failed to get project IDs: " + *abnormal;
}

struct Totals {
  std::uint64_t processed = 0;
  std::uint64_t changed = 0;
  std::uint64_t errors = 0;
};

// Logs and announces one project's outcome and adds it to the totals.
void report_project(ScheduledTaskKind kind, const std::string& project_id, WaitedJob waited,
                    const model::AppEventSender& app_events, Totals& totals) {
  const KindTexts& t = texts_of(kind);
  // The outer variant says how the wait ended, the inner one how the job ended. For three
  // projects, one reporting 10 processed, 2 changed and 1 failed, one returning an error and one
  // timing out, the totals become processed 10, changed 2, errors 3.
  if (auto* outcome = std::get_if<JobOutcome>(&waited)) {
    if (auto* report = std::get_if<ProjectReport>(outcome)) {
      if (report->info) base::log_info(t.target, "{}", *report->info);
      totals.processed += report->processed;
      totals.changed += report->changed;
      totals.errors += report->failed;
      model::publish(app_events, std::move(report->completion));
      return;
    }
    auto& error = std::get<std::string>(*outcome);
    // Logging has to come before the event, which moves the error text away.
    base::log_error(t.target, "{}", fill(t.job_error, project_id, error));
    ++totals.errors;
    model::publish(app_events, error_event(kind, project_id, std::move(error)));
    return;
  }
  ++totals.errors;
  if (auto* abnormal = std::get_if<JobAbnormalEnd>(&waited)) {
    base::log_error(t.target, "{}", fill(t.abnormal, project_id, abnormal->description));
    model::publish(app_events,
                   error_event(kind, project_id, "Task panicked: " + abnormal->description));
    return;
  }
  // Neither an outcome nor an abnormal end is left, so the wait ran out. The job isn't cancelled
  // and may still be at work when the next project starts.
  base::log_error(t.target, "{}", fill(t.timed_out, project_id));
  model::publish(app_events, error_event(kind, project_id, std::string(t.timeout_event)));
}

}  // namespace

// The lambdas capture their settings by value, so the spec doesn't depend on `config` after the
// return. They aren't coroutines themselves: each calls a job whose parameters move into that
// job's own frame, so a job under way needs neither the lambda nor the spec.
TaskSpec task_spec(ScheduledTaskKind kind, const config::Config& config) {
  const auto& s = config.scheduler;
  switch (kind) {
    case ScheduledTaskKind::Ranking:
      return {kind,
              [batch = s.ranking.batch_size](std::shared_ptr<db::Database> db, std::string id) {
                return ranking_job(std::move(db), std::move(id), batch);
              },
              60s};
    case ScheduledTaskKind::DuplicateCleanup:
      return {kind,
              [c = s.duplicate_cleanup](std::shared_ptr<db::Database> db, std::string id) {
                return duplicate_cleanup_job(std::move(db), std::move(id), c.similarity_threshold,
                                             c.batch_size);
              },
              120s};
    case ScheduledTaskKind::EmbeddingRefresh:
      return {kind,
              [batch = s.embedding_refresh.batch_size](std::shared_ptr<db::Database> db,
                                                       std::string id) {
                return embedding_refresh_job(std::move(db), std::move(id), batch);
              },
              300s};
    case ScheduledTaskKind::SkillCleanup:
      break;
  }
  // Stands after the switch so that every path returns a spec; a value outside the enumerators
  // would also get the skill clean-up.
  return {ScheduledTaskKind::SkillCleanup,
          [c = s.skill_cleanup](std::shared_ptr<db::Database> db, std::string id) {
            return skill_cleanup_job(std::move(db), std::move(id), c.similarity_threshold,
                                     c.batch_size);
          },
          120s};
}

asio::awaitable<TaskResult> run_task(TaskSpec spec, std::shared_ptr<db::Database> db,
                                     model::AppEventSender app_events) {
  TaskResult result;
  result.task_name = std::string(task_kind_name(spec.kind));
  auto listing = project_ids(db);
  Listing listed = co_await std::move(listing);
  // Without the ids no project is started and no event is sent: the counts stay 0 and the failure
  // counts as one error.
  if (auto* failure = std::get_if<std::string>(&listed)) {
    result.details = std::move(*failure);
    result.errors = 1;
    co_return result;
  }

  Totals totals;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& project_id : std::get<std::vector<std::string>>(listed)) {
    // Published before the job is created, so a project's start event precedes its completion or
    // error event.
    model::publish(app_events, start_event(spec.kind, project_id));
    // The job gets its own database reference and copy of the id because after a time-out it may
    // outlive this wait, and even the run.
    auto waiting = wait_for_job(spec.job(db, project_id), spec.timeout);
    WaitedJob waited = co_await std::move(waiting);
    report_project(spec.kind, project_id, std::move(waited), app_events, totals);
    // Goes back through the executor's queue after each project, so other work waiting there gets
    // a turn before the next one.
    co_await asio::post(ex, asio::use_awaitable);
  }
  // With ranking totals of 40 and 6 this reads "40 memories evaluated, 6 state changes".
  result.details = fill(texts_of(spec.kind).summary, totals.processed, totals.changed);
  result.items_processed = totals.processed;
  result.items_changed = totals.changed;
  result.errors = totals.errors;
  co_return result;
}

// Takes the configuration by value because an awaitable's body starts only when awaited, by which
// time a reference could dangle.
asio::awaitable<TaskResult> run_scheduled_task(ScheduledTaskKind kind, config::Config config,
                                               std::shared_ptr<db::Database> db,
                                               model::AppEventSender app_events) {
  auto run = run_task(task_spec(kind, config), std::move(db), std::move(app_events));
  co_return co_await std::move(run);
}

}  // namespace ormelk::scheduler
