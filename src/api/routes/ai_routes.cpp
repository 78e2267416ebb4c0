/*
 * Starts title jobs for single sessions, lists sessions that still wait for AI work, and reports
 * on the command-line tool. A title request goes through generate_title_handler, which reads the
 * session id and the force flag, passes the feature gate and then hands over to ephemeral_title or
 * database_title, depending on the open backend. Both settle their skip and refusal answers first,
 * wait for a permit after that, and move the permit into the job they spawn. The job reports
 * through the event sink, so the HTTP answer says only that it started. The other two handlers
 * start no job.
 */
#include "api/routes/ai_routes.hpp"

#include <utility>

#include "ai/cli/status.hpp"
#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "ai/titles/job.hpp"
#include "ai/titles/title.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/session_common.hpp"
#include "base/text.hpp"
#include "db/ai_queries.hpp"
#include "db/blocking.hpp"
#include "ephemeral/store.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kStartedMessage =
    "Title generation started. Listen to SSE for progress.";

// A skip is a 200 and a started job a 202, both with a "status" field, so a client can tell them
// apart by either.
HttpResponse skipped(std::string_view reason) {
  json body = json::object();
  body["status"] = "skipped";
  body["message"] = reason;
  return json_response(200, body);
}

// Needs an open in-memory store, which the caller has tested, because `store` is used without a
// null check. `state` and `request` are references into the caller's task, so the caller must
// await this one to its end.
asio::awaitable<HttpResponse> ephemeral_title(const AppState& state, std::string id, bool force,
                                              HttpRequest& request) {
  std::shared_ptr<ephemeral::EphemeralStore> store = in_memory_of(state);
  if (!force && store->is_ephemeral_title_generated(id))
    co_return skipped("Title already generated");
  // The job owns copies of the store pointer and the id, so the pool thread depends on nothing in
  // this coroutine; `id` itself is needed again below.
  auto read_job = [store, id] { return store->ephemeral_user_messages(id); };
  std::optional<std::string> text = co_await runtime::run_blocking(std::move(read_job));
  // This answer comes before take_permit, so a session without user messages does not wait in the
  // AI queue.
  if (!text) co_return error_response(404, "No user messages found");
  auto take = take_permit(state.ai_queue, request);
  auto permit = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&permit)) co_return std::move(*refusal);
  // Taking the permit out of the variant is valid only because the refusal has returned above. The
  // move makes the job its owner.
  auto job = ai::ephemeral_title_job(store, id, std::move(*text),
                                     std::get<ai::AiTaskPermit>(std::move(permit)), sink_of(state),
                                     ai::TitleJobVoice::TitleRoute, state.ai_queue.children);
  co_await ai::spawn_job(std::move(job));
  co_return job_started(id, kStartedMessage);
}

// With `force` the whole look-up is skipped, so the 404 and 500 answers below belong to the
// unforced path alone.
asio::awaitable<HttpResponse> database_title(const AppState& state, std::string id, bool force,
                                             HttpRequest& request) {
  if (!force) {
    auto read = ai::read_title_skip_reason(database_of(state), id);
    ai::TitleSkipReason reason = co_await std::move(read);
    // The two failure alternatives must be handled before the std::get of TitleSkip below, which
    // would throw on either of them. A TitleSkip without a reason means that the title is to be
    // generated.
    if (std::holds_alternative<ai::NoSuchSession>(reason)) {
      co_return error_response(404, session_detail::kSessionNotFound);
    }
    if (auto* failure = std::get_if<ai::TitleDbError>(&reason)) {
      co_return error_response(500, failure->text);
    }
    if (auto& skip = std::get<ai::TitleSkip>(reason); skip.reason) co_return skipped(*skip.reason);
  }
  auto take = take_permit(state.ai_queue, request);
  auto permit = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&permit)) co_return std::move(*refusal);
  auto job =
      ai::db_title_job(database_of(state), id, std::get<ai::AiTaskPermit>(std::move(permit)),
                       sink_of(state), ai::TitleJobVoice::TitleRoute, state.ai_queue.children);
  co_await ai::spawn_job(std::move(job));
  co_return job_started(id, kStartedMessage);
}

json pending_item(const db::PendingAiSession& s) {
  json item = json::object();
  item["session_id"] = s.session_id;
  item["project_id"] = s.project_id;
  item["needs_title"] = s.needs_title;
  item["needs_memory_extraction"] = s.needs_memory_extraction;
  item["needs_skill_extraction"] = s.needs_skill_extraction;
  item["message_count"] = s.message_count;
  return item;
}

json path_json(const std::optional<std::filesystem::path>& path) {
  if (!path) return nullptr;
  return base::path_to_text(*path);
}

}  // namespace

void register_ai_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/ai/sessions/:id/title", with_state(state, generate_title_handler));
  router.api("GET", "/ai/pending-sessions", with_state(state, pending_ai_sessions_handler));
  router.api("GET", "/ai/cli/status", with_state(state, ai_cli_status_handler));
}

asio::awaitable<HttpResponse> generate_title_handler(const AppState& state, HttpRequest request,
                                                     PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  std::string id = std::get<std::string>(std::move(path_id));
  const bool force = read_force_body(request);

  // The gate comes before the choice of backend, so a refused feature gives the same answer in
  // both modes.
  auto gate = ai::require_ai_feature(state.config_path, ai::AiFeature::TitleGeneration);
  std::optional<ai::GateRefusal> refusal = co_await std::move(gate);
  if (refusal) co_return error_response(refusal->status, refusal->error);

  // `id` is moved in one branch or the other, and each branch returns. `request` stays in this
  // frame, which lives on while the inner task is awaited.
  if (in_memory_of(state)) {
    auto run = ephemeral_title(state, std::move(id), force, request);
    co_return co_await std::move(run);
  }
  auto run = database_title(state, std::move(id), force, request);
  co_return co_await std::move(run);
}

asio::awaitable<HttpResponse> pending_ai_sessions_handler(const AppState& state, HttpRequest,
                                                          PathParams) {
  json body = json::object();
  body["sessions"] = json::array();
  // In memory the answer is a 200 with an empty list, not an error, so a client needs no special
  // case.
  if (!database_of(state)) co_return json_response(200, body);
  std::vector<db::PendingAiSession> rows;
  try {
    auto job = [](SQLite::Database& c) { return db::load_pending_ai_sessions(c); };
    rows = co_await db::run_db_read_blocking(*database_of(state), std::move(job));
  } catch (const std::exception& e) {
    co_return session_detail::failure_response(e);
  }
  for (const auto& row : rows) body["sessions"].push_back(pending_item(row));
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> ai_cli_status_handler(const AppState& state, HttpRequest,
                                                    PathParams) {
  auto check = ai::check_ai_cli(state.ai_queue.children);
  ai::AiCliStatus status = co_await std::move(check);
  json body = json::object();
  body["provider"] = "claude_code";
  body["installed"] = status.installed;
  body["path"] = path_json(status.path);
  // A missing version is an explicit null, like a missing path, so all four fields are present
  // whether or not the tool was found.
  body["version"] = status.version ? json(*status.version) : json(nullptr);
  co_return json_response(200, body);
}

}  // namespace ormelk::api
