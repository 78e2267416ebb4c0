// The configuration routes: watch paths, the configuration view and the AI
// settings. Every request loads the file anew; the changing routes hold the
// process-wide configuration-file lock from load to save and save
// atomically, so concurrent changes keep one another.
#pragma once

#include "api/routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "config/config.hpp"

namespace ormelk::api {

// True when DOVRA_CONFIG_READONLY is exactly "1" or "true".
bool is_config_readonly();

// Two watch paths name the same entry: compared part by part ("/" and "\"
// separate, empty and inner "." parts skipped, drive letters without case).
bool same_watch_path(std::string_view a, std::string_view b);

// Overlays the environment overrides on a copy shown by GET /api/config;
// gives the names of the set variables (the read-only switch included) in
// their fixed order.
std::vector<std::string> env_override_names(config::Config& config);

nlohmann::ordered_json ai_config_json(const config::AiConfig& ai);

boost::asio::awaitable<HttpResponse> list_watch_paths(const AppState& state, HttpRequest request,
                                                      PathParams params);
boost::asio::awaitable<HttpResponse> add_watch_path(const AppState& state, HttpRequest request,
                                                    PathParams params);
boost::asio::awaitable<HttpResponse> delete_watch_path(const AppState& state, HttpRequest request,
                                                       PathParams params);
boost::asio::awaitable<HttpResponse> get_config(const AppState& state, HttpRequest request,
                                                PathParams params);
boost::asio::awaitable<HttpResponse> update_config(const AppState& state, HttpRequest request,
                                                   PathParams params);
boost::asio::awaitable<HttpResponse> get_ai_config(const AppState& state, HttpRequest request,
                                                   PathParams params);
boost::asio::awaitable<HttpResponse> update_ai_config(const AppState& state, HttpRequest request,
                                                      PathParams params);

}  // namespace ormelk::api
