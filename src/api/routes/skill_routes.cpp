/*
 * Starts skill extraction for a session and lists, counts and deletes stored skills. Extraction is
 * handed to the shared session-job starter with a small description of the job, so its handler
 * does not wait for a result of its own. The other handlers read their parameters, await a store
 * call wrapped by `answered`, and return its failure response or shape its value into JSON.
 */
#include "api/routes/skill_routes.hpp"

#include <utility>

#include "ai/feature_gate.hpp"
#include "ai/job_events.hpp"
#include "ai/skills/extraction.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/session_common.hpp"
#include "store/skills.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A view of a string literal, so it stays valid however long a job description holds it.
constexpr std::string_view kStartedMessage =
    "Skill extraction started. Listen to SSE for progress.";
// Typed as 64-bit because json::value returns the type of its default, and that result goes
// straight to the store call.
constexpr std::int64_t kDefaultLimit = 20;

// The rows leave out the third member and so take its default; the list handler treats all three
// keys as ones that may be absent.
constexpr FieldSpec kListSkillsFields[] = {{"sort_by", kText}, {"limit", kI64}, {"offset", kI64}};
constexpr RecordSpec kListSkillsQuery{"struct ListSkillsQuery", kListSkillsFields};

// The json type sorts object keys itself, so the order of these assignments does not affect the
// reply.
json stats_json(const db::SkillStats& stats) {
  json body = json::object();
  body["total_skills"] = stats.total_skills;
  body["unique_skills"] = stats.unique_skills;
  body["sessions_with_skills"] = stats.sessions_with_skills;
  return body;
}

}  // namespace

// The ids differ by route: a session for extraction, a project for the list and the counts, and
// the skill itself for deletion.
void register_skill_routes(Router& router, const SharedAppState& state) {
  router.api("POST", "/ai/sessions/:id/skills", with_state(state, extract_skills_handler));
  router.api("GET", "/projects/:id/skills", with_state(state, list_skills_handler));
  router.api("GET", "/projects/:id/skills/stats", with_state(state, skill_stats_handler));
  router.api("DELETE", "/skills/:id", with_state(state, delete_skill_handler));
}

json skill_list_item_json(const db::SkillListItem& item) {
  json out = json::object();
  out["id"] = item.id;
  out["project_id"] = item.project_id;
  out["session_id"] = item.session_id;
  out["name"] = item.name;
  out["description"] = item.description;
  out["steps"] = item.steps;
  out["confidence"] = item.confidence;
  out["extracted_at"] = item.extracted_at;
  // Derived, not stored: a skill with three entries in `sessions` reports a frequency of 3, so the
  // number always agrees with the array below.
  out["frequency"] = item.sessions.size();
  out["sessions"] = json::array();
  for (const auto& session : item.sessions) {
    json ref = json::object();
    ref["id"] = session.id;
    // An untitled session keeps its "title" key with a null value. Both branches are wrapped in
    // json because the conditional operator needs a common type.
    ref["title"] = session.title ? json(*session.title) : json(nullptr);
    out["sessions"].push_back(std::move(ref));
  }
  return out;
}

// Only describes the job; start_session_job receives the request and path parameters and produces
// the answer.
asio::awaitable<HttpResponse> extract_skills_handler(const AppState& state, HttpRequest request,
                                                     PathParams params) {
  SessionJobRoute route{
      ai::AiFeature::SkillsDiscovery, true, kStartedMessage,
      [](const AppState& state, std::string id, bool force, ai::AiTaskPermit permit) {
        // The callback captures nothing and gets the state as an argument, so it holds no
        // reference to this coroutine's frame. The id and the permit are moved on to the task.
        return ai::skill_extraction_task(
            database_of(state), sink_of(state), std::move(id), force, std::move(permit),
            ai::default_skill_tools(state.ai_queue.children), ai::JobStarter::Route);
      }};
  co_return co_await start_session_job(state, std::move(request), std::move(params),
                                       std::move(route));
}

asio::awaitable<HttpResponse> list_skills_handler(const AppState& state, HttpRequest request,
                                                  PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  auto query = read_query(kListSkillsQuery, request.query());
  if (auto* refusal = std::get_if<HttpResponse>(&query)) co_return std::move(*refusal);
  const json& q = std::get<json>(query);
  std::optional<std::string> sort_by;
  // The contains check is required: operator[] on a const json must not be used with a key that is
  // absent. The text is passed on as given, without checking here that it names a known order.
  if (q.contains("sort_by")) sort_by = q["sort_by"].get<std::string>();

  // With an empty query the store gets no sort order, limit 20 and offset 0.
  auto task = session_detail::answered(store::list_project_skills(
      state.store, std::get<std::string>(std::move(path_id)), std::move(sort_by),
      q.value("limit", kDefaultLimit), q.value("offset", std::int64_t{0})));
  auto page = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&page)) co_return std::move(*failure);
  const db::SkillsPage& found = std::get<db::SkillsPage>(page);
  json body = json::object();
  body["skills"] = json::array();
  for (const auto& item : found.skills) body["skills"].push_back(skill_list_item_json(item));
  // Taken from the store's page and not from the array length, so it can differ from the number of
  // skills in this reply.
  body["total"] = found.total;
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> skill_stats_handler(const AppState& state, HttpRequest,
                                                  PathParams params) {
  auto path_id = session_detail::read_path_utf8(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  auto task = session_detail::answered(
      store::project_skill_stats(state.store, std::get<std::string>(std::move(path_id))));
  auto stats = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&stats)) co_return std::move(*failure);
  // Reached only when the store call succeeded, so std::get finds the stats in the variant.
  co_return json_response(200, stats_json(std::get<db::SkillStats>(stats)));
}

// The skill id is an integer, unlike the text ids of projects and sessions, and one that does not
// parse is refused before the store call.
asio::awaitable<HttpResponse> delete_skill_handler(const AppState& state, HttpRequest,
                                                   PathParams params) {
  auto path_id = read_path_i64(params, "id");
  if (auto* refusal = std::get_if<HttpResponse>(&path_id)) co_return std::move(*refusal);
  auto task =
      session_detail::answered(store::delete_skill(state.store, std::get<std::int64_t>(path_id)));
  auto removed = co_await std::move(task);
  if (auto* failure = std::get_if<HttpResponse>(&removed)) co_return std::move(*failure);
  // NoSkillStorage breaks out to the final 404, which has a more general message than that of a
  // missing skill. An enumerator added without a case would end there too.
  switch (std::get<store::SkillRemoval>(removed)) {
    case store::SkillRemoval::Removed:
      co_return empty_response(204);
    case store::SkillRemoval::NoSuchSkill:
      co_return error_response(404, "Skill not found");
    case store::SkillRemoval::NoSkillStorage:
      break;
  }
  co_return error_response(404, "Not found");
}

}  // namespace ormelk::api
