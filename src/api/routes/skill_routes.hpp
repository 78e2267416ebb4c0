// The skill routes: POST /ai/sessions/:id/skills starts a skill extraction
// and answers at once (202), the job reporting on the event stream;
// GET /projects/:id/skills lists a page of a project's skills with their
// sessions; GET /projects/:id/skills/stats counts them; DELETE /skills/:id
// removes one. Without a database the three read and delete routes answer
// as for a store that keeps no skills; the extraction needs the database.
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "db/skill_queries.hpp"

namespace ormelk::api {

// Registers the four routes on `router` (under /api, behind the key).
void register_skill_routes(Router& router, const SharedAppState& state);

boost::asio::awaitable<HttpResponse> extract_skills_handler(const AppState& state,
                                                            HttpRequest request, PathParams params);
boost::asio::awaitable<HttpResponse> list_skills_handler(const AppState& state, HttpRequest request,
                                                         PathParams params);
boost::asio::awaitable<HttpResponse> skill_stats_handler(const AppState& state, HttpRequest request,
                                                         PathParams params);
boost::asio::awaitable<HttpResponse> delete_skill_handler(const AppState& state,
                                                          HttpRequest request, PathParams params);

// The reply object of one listed skill, keys in byte order.
nlohmann::json skill_list_item_json(const db::SkillListItem& item);

}  // namespace ormelk::api
