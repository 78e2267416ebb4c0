// The JSON form of ProjectAnalytics: one object whose keys follow the
// records' declaration order; "models_used" is an object of model -> count.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "db/project_queries_analytics.hpp"

namespace ormelk::api {

nlohmann::ordered_json write_project_analytics(const db::ProjectAnalytics& analytics);

nlohmann::ordered_json write_models_used(const std::map<std::string, std::int64_t>& models);
nlohmann::ordered_json write_daily_errors(const std::vector<db::DailyErrors>& days);
nlohmann::ordered_json write_daily_vibe(const std::vector<db::DailyVibe>& days);

}  // namespace ormelk::api
