/*
 * Answers requests for stored project and session context, and saves session summaries. Each
 * handler checks its body or query first, then gives a fixed 200 answer when there is no database.
 * Otherwise it packs the database pointer and the checked fields into a Job, which run_job
 * executes on the blocking pool. The jobs that read context first resolve the project path and
 * stop with that look-up's own error if it fails. The lifeboat job works from the session id
 * alone.
 */
#include "api/routes/context_routes.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "api/routes/request_readers.hpp"
#include "base/error.hpp"
#include "context/context_search.hpp"
#include "context/lifeboat.hpp"
#include "context/project_context.hpp"
#include "context/project_resolution.hpp"
#include "context/recent_memories.hpp"
#include "context/session_view.hpp"
#include "db/search_limit.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "ormelk::api::context_routes";
constexpr const char* kNoMemories = "No memories available in ephemeral mode.";

// Only "project_path" is required, so search_job reads it directly; the other fields fall back to
// a default or to "not given".
constexpr FieldSpec kSearchFields[] = {
    {"query", kText},
    {"project_path", kText, true},
    {"memory_types", list_of(kText)},
    {"tags", list_of(kText)},
    {"limit", kU64},
};
constexpr RecordSpec kSearchContextRequest{"struct SearchContextRequest", kSearchFields};

constexpr FieldSpec kProjectFields[] = {{"project_path", kText, true}};
constexpr RecordSpec kGetProjectContextParams{"struct GetProjectContextParams", kProjectFields};

constexpr FieldSpec kRecentFields[] = {
    {"project_path", kText, true},
    {"sessions", kU64},
    {"limit", kU64},
};
constexpr RecordSpec kGetRecentMemoriesParams{"struct GetRecentMemoriesParams", kRecentFields};

constexpr FieldSpec kSessionFields[] = {
    {"session_id", kText, true},
    {"project_path", kText},
};
constexpr RecordSpec kSessionContextRequest{"struct SessionContextRequest", kSessionFields};

constexpr FieldSpec kLifeboatFields[] = {
    {"session_id", kText, true},
    {"summary", kText},
};
constexpr RecordSpec kSaveLifeboatRequest{"struct SaveLifeboatRequest", kLifeboatFields};

using Job = std::function<HttpResponse()>;

// Gives null in memory. Otherwise the caller gets its own share of the database, which keeps it
// alive while a job runs on a pool thread.
std::shared_ptr<db::Database> database(const AppState& state) {
  const auto* db = state.store->database();
  return db ? *db : nullptr;
}

HttpResponse answer(const context::ErrorAnswer& error) {
  return error_response(static_cast<unsigned>(error.status), error.message);
}

// Keeps an absent list apart from an empty one: no "tags" key gives nothing, while "tags": []
// gives an empty vector. The element types must have been checked already.
std::optional<std::vector<std::string>> texts(const json& record, const char* key) {
  auto found = record.find(key);
  if (found == record.end()) return std::nullopt;
  return found->get<std::vector<std::string>>();
}

// Runs the route's job on the blocking pool; a job that fails outright
// (anything but its own answers) is answered 500 with the failure's text.
asio::awaitable<HttpResponse> run_job(Job job) {
  // The text is copied because the exception object is gone once its catch block ends.
  std::string fault;
  try {
    // Catches what the jobs let through. That includes a database failure in project_job, which
    // has no handler of its own, and one in the project look-up of the recent and session jobs.
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& error) {
    fault = error.what();
  }
  co_return error_response(500, "Task panicked: " + fault);
}

HttpResponse search_job(const std::shared_ptr<db::Database>& db, const json& request,
                        const std::shared_ptr<const runtime::StopSignal>& client) {
  const std::string path = request["project_path"].get<std::string>();
  // The project look-up's wait for a reader counts against the search's
  // budget too.
  const db::SearchLimits limits = db::search_limits(*db, client);
  try {
    // The inner function bounds the life of the reader's guard: the connection is given back as
    // soon as the project is found. Held in the outer scope, it would stay locked through the
    // whole search.
    auto found = [&] {
      db::ConnectionGuard guard = db::lock_reader(*db, limits);
      return context::resolve_project_for_request(guard.connection(), path);
    }();
    if (auto* error = std::get_if<context::ErrorAnswer>(&found)) return answer(*error);
    const auto& project = std::get<db::ProjectMatch>(found);
    // An absent query becomes an empty text, and an absent limit the default. The same `query`
    // object goes to the search and to the answer, so both work from the same values.
    context::ContextQuery query{request.value("query", std::string()),
                                texts(request, "memory_types"), texts(request, "tags"),
                                request.value("limit", context::kDefaultSearchLimit)};
    // Gets the limits that the look-up has already drawn on, not new ones, so both steps share one
    // budget and one stop signal.
    auto found_memories = context::search_project_memories(*db, project.id, query, kLogTarget,
                                                           search::embed_query, limits);
    return json_response(200, context::context_search_json(project.name, query, found_memories));
  } catch (const base::ServiceError& error) {
    // A search that was stopped is a 503, which tells the client that the request itself was not
    // at fault; other service errors are a 500. Both the look-up and the search end up here.
    return error_response(db::is_search_stop(error) ? 503 : 500, base::failure_text(error));
  }
}

// Looks the project up on the writer connection, without the limits or the client signal that
// search_job uses.
HttpResponse project_job(const std::shared_ptr<db::Database>& db, const std::string& path) {
  auto found = context::resolve_project_for_request(*db->writer, path);
  if (auto* error = std::get_if<context::ErrorAnswer>(&found)) return answer(*error);
  const auto& project = std::get<db::ProjectMatch>(found);
  context::ProjectDigest digest = context::gather_project_context(*db, project.id);
  return json_response(200, context::project_context_json(project.name, digest));
}

HttpResponse recent_job(const std::shared_ptr<db::Database>& db, const json& params) {
  const std::string path = params["project_path"].get<std::string>();
  const std::uint64_t sessions = params.value("sessions", context::kDefaultRecentSessions);
  const std::uint64_t limit = params.value("limit", context::kDefaultRecentLimit);
  auto found = context::resolve_project_for_request(*db->writer, path);
  if (auto* error = std::get_if<context::ErrorAnswer>(&found)) return answer(*error);
  const auto& project = std::get<db::ProjectMatch>(found);
  std::vector<std::string> ids;
  try {
    // Has its own try block so that the error text names the step that failed; the memory query
    // below has another.
    ids = context::recent_session_ids(*db->writer, project.id, sessions);
  } catch (const base::ServiceError& error) {
    return error_response(500, "Failed to get sessions: " + base::failure_text(error));
  }
  std::vector<context::Memory> memories;
  // A project without sessions skips the query and answers 200 with an empty list.
  if (!ids.empty()) {
    try {
      memories = context::memories_of_sessions(*db, ids, limit);
    } catch (const base::ServiceError& error) {
      return error_response(500, "Query failed: " + base::failure_text(error));
    }
  }
  // Passes on the number of sessions asked for, not the number found: with 5 asked for and 2
  // found, the answer is built with 5.
  return json_response(200, context::recent_memories_json(memories, sessions, project.name));
}

HttpResponse session_job(const std::shared_ptr<db::Database>& db, const json& request) {
  const std::string session_id = request["session_id"].get<std::string>();
  // The route looks up the path as sent ("." when none); only the MCP
  // tools stand in their own working folder.
  const std::string path = request.value("project_path", std::string("."));
  auto found = context::resolve_project_for_request(*db->writer, path);
  if (auto* error = std::get_if<context::ErrorAnswer>(&found)) return answer(*error);
  const auto& project = std::get<db::ProjectMatch>(found);
  try {
    // Takes the whole project match, not just its id as the other gathering calls do.
    context::SessionContextView view = context::gather_session_context(*db, session_id, project);
    return json_response(200, context::session_context_json(project.name, view));
  } catch (const base::ServiceError& error) {
    return error_response(500, base::failure_text(error));
  }
}

HttpResponse lifeboat_job(const std::shared_ptr<db::Database>& db, const json& request) {
  const std::string session_id = request["session_id"].get<std::string>();
  // Stays empty when the field is absent, so save_lifeboat can tell "no summary sent" from an
  // empty summary.
  std::optional<std::string> summary;
  if (request.contains("summary")) summary = request["summary"].get<std::string>();
  std::optional<std::string> saved;
  try {
    saved = context::save_lifeboat(*db, session_id, summary);
  } catch (const base::ServiceError& error) {
    return error_response(500, base::failure_text(error));
  }
  // An empty result is not a failure of the database but a session with no context to save to,
  // hence 404 and not 500.
  if (!saved) {
    return error_response(404, "No session context found for session " + session_id);
  }
  json body = json::object();
  body["session_id"] = session_id;
  body["success"] = true;
  // Answers with the text that save_lifeboat returned, so a client that sent no summary still
  // learns which one was saved.
  body["summary"] = *saved;
  return json_response(200, body);
}

}  // namespace

void register_context_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/context/search", with_state(state, search_context));
  router.api("GET", "/context/project", with_state(state, get_project_context));
  router.api("GET", "/context/recent-memories", with_state(state, get_recent_memories));
  router.api("POST", "/context/session", with_state(state, get_session_context));
  router.api("POST", "/context/lifeboat", with_state(state, save_lifeboat));
}

asio::awaitable<HttpResponse> search_context(const AppState& state, HttpRequest request,
                                             PathParams) {
  // Comes before the database test, so a malformed body is refused in memory too and not hidden by
  // the fixed answer.
  auto body = read_json_body(kSearchContextRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  auto db = database(state);
  if (!db) {
    json fixed = json::object();
    fixed["formatted_text"] = kNoMemories;
    fixed["memories"] = json::array();
    fixed["project_name"] = "";
    co_return json_response(200, fixed);
  }
  // The job must not refer to the request, so it takes the parsed fields and the client's stop
  // signal by value. The signal lets the search end early once the client has gone; this is the
  // only route here that passes one.
  Job job = [db, fields = std::get<json>(std::move(body)), client = request.watch_client()] {
    return search_job(db, fields, client);
  };
  co_return co_await run_job(std::move(job));
}

asio::awaitable<HttpResponse> get_project_context(const AppState& state, HttpRequest request,
                                                  PathParams) {
  auto query = read_query(kGetProjectContextParams, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  auto db = database(state);
  if (!db) {
    json fixed = json::object();
    // These keys must match those of the database answer, so that a client can read either without
    // a special case. The order of assignment does not matter, since this json type sorts its
    // keys.
    for (const char* key : {"context", "decisions", "facts", "preferences", "tasks"}) {
      fixed[key] = json::array();
    }
    fixed["formatted_text"] = kNoMemories;
    fixed["project_name"] = "";
    fixed["total_memories"] = 0;
    co_return json_response(200, fixed);
  }
  // Copies the one text out of the parsed query, because the job runs on another thread and should
  // own what it reads.
  Job job = [db, path = std::get<json>(query)["project_path"].get<std::string>()] {
    return project_job(db, path);
  };
  co_return co_await run_job(std::move(job));
}

asio::awaitable<HttpResponse> get_recent_memories(const AppState& state, HttpRequest request,
                                                  PathParams) {
  auto query = read_query(kGetRecentMemoriesParams, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  auto db = database(state);
  if (!db) {
    json fixed = json::object();
    fixed["formatted_text"] = kNoMemories;
    fixed["memories"] = json::array();
    fixed["project_name"] = "";
    co_return json_response(200, fixed);
  }
  Job job = [db, params = std::get<json>(std::move(query))] { return recent_job(db, params); };
  co_return co_await run_job(std::move(job));
}

asio::awaitable<HttpResponse> get_session_context(const AppState& state, HttpRequest request,
                                                  PathParams) {
  auto body = read_json_body(kSessionContextRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  auto db = database(state);
  if (!db) {
    // The session part keeps its full shape, with nulls for single values and empty lists for the
    // rest, so that a client finds the same fields when nothing is stored.
    json session = json::object();
    session["active_task"] = nullptr;
    session["open_questions"] = json::array();
    session["recent_decisions"] = json::array();
    session["resume_context"] = nullptr;
    json fixed = json::object();
    fixed["formatted_text"] = "No session context available in ephemeral mode.";
    fixed["persistent_memories"] = json::array();
    fixed["project_name"] = "";
    fixed["recent_memories"] = json::array();
    fixed["session"] = std::move(session);
    fixed["session_memories"] = json::array();
    co_return json_response(200, fixed);
  }
  // Inside the job, `request` is the parsed body and hides the handler's HttpRequest of the same
  // name.
  Job job = [db, request = std::get<json>(std::move(body))] { return session_job(db, request); };
  co_return co_await run_job(std::move(job));
}

asio::awaitable<HttpResponse> save_lifeboat(const AppState& state, HttpRequest request,
                                            PathParams) {
  auto body = read_json_body(kSaveLifeboatRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  auto db = database(state);
  // A reference into `body`, so `body` must not be moved from while it is in use. The job below
  // takes a copy of the record for that reason.
  const json& record = std::get<json>(body);
  // In memory the route reports success although nothing is stored; only the summary text shows
  // it.
  if (!db) {
    json fixed = json::object();
    fixed["session_id"] = record["session_id"];
    fixed["success"] = true;
    fixed["summary"] = "No-op in ephemeral mode";
    co_return json_response(200, fixed);
  }
  Job job = [db, request = record] { return lifeboat_job(db, request); };
  co_return co_await run_job(std::move(job));
}

}  // namespace ormelk::api
