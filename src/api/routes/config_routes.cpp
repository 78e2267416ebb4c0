/*
 * Reads and changes the configuration file for the watch-path, AI-settings and whole-view routes.
 * Reading handlers go through read_config. Changing handlers check the request and the read-only
 * switch first, then pass a small edit function to change_config, which loads, edits and saves as
 * one step. Both helpers work on the blocking pool and give a FileOutcome, whose error text must
 * be tested before its configuration is used. Successful answers that show settings are built from
 * that same outcome, not from a second read.
 */
#include "api/routes/config_routes.hpp"

#include <mutex>

#include "api/routes/request_readers.hpp"
#include "base/error.hpp"
#include "config/env.hpp"
#include "config/file.hpp"
#include "config/paths.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kReadOnly = "Configuration is read-only (DOVRA_CONFIG_READONLY=true)";

// Outcome of a job on the configuration file: a response, or an error text.
struct FileOutcome {
  // Read only when `error` is not empty; on success each handler chooses its own status, such as
  // 201 or 204.
  unsigned status = 200;
  std::string error;  // an ErrorBody text when not empty
  // After success this is the configuration as loaded or as just saved; after a failure it is a
  // default one and must not be shown.
  config::Config config;
};

// `text` must not be empty, because the handlers recognise a failure by the error text and not by
// the status.
FileOutcome failed(unsigned status, std::string text) {
  FileOutcome outcome;
  outcome.status = status;
  outcome.error = std::move(text);
  return outcome;
}

HttpResponse error_of(const FileOutcome& outcome) {
  return error_response(outcome.status, outcome.error);
}

// Loads, changes and saves the file under the process-wide lock, on the
// blocking pool. `change` gives a refusal (status, text) or nothing.
template <class Change>
asio::awaitable<FileOutcome> change_config(std::filesystem::path path, Change change) {
  // The job holds its own copies of the path and the edit, since it runs on a pool thread. The
  // edit must not take the configuration-file lock itself, because that lock is already held while
  // it runs.
  auto job = [path, change]() mutable -> FileOutcome {
    std::lock_guard lock(config::config_file_mutex());
    FileOutcome outcome;
    try {
      // Loading inside the lock is what keeps parallel changes: if two requests add A and B, the
      // second loads a file that already holds A and saves both. A load before the lock could
      // write A away.
      outcome.config = config::load_config(path);
    } catch (const base::ServiceError& error) {
      return failed(500, error.message());
    }
    // A refusal leaves before the save, so the file stays as it was even if the edit had already
    // touched the loaded copy.
    if (auto refusal = change(outcome.config)) return *refusal;
    try {
      config::save_config(path, outcome.config);
    } catch (const base::ServiceError& error) {
      return failed(500, error.message());
    }
    return outcome;
  };
  FileOutcome outcome = co_await runtime::run_blocking(std::move(job));
  co_return outcome;
}

// Takes no lock. It relies on the saves being atomic, so that a read meets either the old file or
// the new one.
asio::awaitable<FileOutcome> read_config(std::filesystem::path path) {
  auto job = [path]() -> FileOutcome {
    FileOutcome outcome;
    try {
      outcome.config = config::load_config(path);
    } catch (const base::ServiceError& error) {
      return failed(500, error.message());
    }
    return outcome;
  };
  FileOutcome outcome = co_await runtime::run_blocking(std::move(job));
  co_return outcome;
}

json watch_list_body(const std::vector<config::WatchConfig>& watch) {
  json entries = json::array();
  // The index is the position in the file's list and the number that the delete route takes. It is
  // no lasting id: after entry 0 of A, B, C is deleted, B has index 0 and C has index 1.
  for (std::size_t i = 0; i < watch.size(); ++i) {
    json entry = json::object();
    entry["index"] = i;
    entry["path"] = watch[i].path.string();
    entry["parser"] = watch[i].parser;
    entry["enabled"] = watch[i].enabled;
    entries.push_back(std::move(entry));
  }
  json body = json::object();
  body["watch_paths"] = std::move(entries);
  return body;
}

// The last value marks a field that must be present. Only "path" has it, so add_watch_path reads
// that one directly and gives the other two defaults.
constexpr FieldSpec kAddWatchFields[] = {
    {"path", kText, true},
    {"parser", kText, false},
    {"enabled", kBool, false},
};
constexpr RecordSpec kAddWatchPathRequest{"struct AddWatchPathRequest", kAddWatchFields};

// No field is required, so a client can send just the settings it wants to change.
constexpr FieldSpec kUpdateAiFields[] = {
    {"provider", kText, false},         {"title_generation", kBool, false},
    {"marker_detection", kBool, false}, {"memory_extraction", kBool, false},
    {"skills_discovery", kBool, false},
};
constexpr RecordSpec kUpdateAiConfigRequest{"struct UpdateAiConfigRequest", kUpdateAiFields};

// The nested record has the same fields as the AI route's body, which lets both routes share
// apply_ai_config_update.
constexpr FieldSpec kUpdateConfigFields[] = {
    {"ai", record_of(kUpdateAiConfigRequest), false},
};
constexpr RecordSpec kUpdateConfigRequest{"struct UpdateConfigRequest", kUpdateConfigFields};

// A key that is absent leaves its setting alone. For example, {"provider": "", "title_generation":
// true} clears the provider, turns titles on and keeps the other three flags. The values are read
// without a type test, so `update` must have passed the record check first.
void apply_ai_config_update(config::AiConfig& ai, const json& update) {
  if (auto it = update.find("provider"); it != update.end()) {
    std::string provider = it->get<std::string>();
    if (provider.empty()) {
      ai.provider.reset();
    } else {
      ai.provider = std::move(provider);
    }
  }
  auto flag = [&](const char* key, bool& target) {
    if (auto it = update.find(key); it != update.end()) target = it->get<bool>();
  };
  flag("title_generation", ai.title_generation);
  flag("marker_detection", ai.marker_detection);
  flag("memory_extraction", ai.memory_extraction);
  flag("skills_discovery", ai.skills_discovery);
}

// Separator-normalised parts of a path for the duplicate test.
std::vector<std::string_view> path_parts(std::string_view path) {
  // These are views into the caller's text, which must outlive them.
  std::vector<std::string_view> parts;
  // The parts do not record a leading separator, so "/a" and "a" both give just "a";
  // same_watch_path compares the roots separately for that reason.
  bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::size_t i = 0;
  // The last part has no separator after it, so the end of the text stands in for one. For "a/",
  // the first round gives "a" and sets i to 2, and the next finds an empty part, which is skipped.
  // An empty path gives no parts.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty()) {
      bool first_relative = parts.empty() && !absolute;
      // A "." is dropped except at the start of a relative path: "/a/./b" gives "a", "b", but
      // "./a" gives ".", "a" and so differs from "a". A ".." is kept as an ordinary part and not
      // resolved.
      if (part != "." || first_relative) parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

// Accepts exactly one ASCII letter and a colon, so "C:" is a drive and "C:x" is not.
bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

}  // namespace

bool is_config_readonly() { return config::read_config_readonly().on; }

// Compares text only and does not ask the file system. "C:\Data\" and "c:/Data" are the same,
// while "C:/Data" and "C:/data" differ, because letter case is ignored in the drive part alone.
bool same_watch_path(std::string_view a, std::string_view b) {
  bool a_root = !a.empty() && (a[0] == '/' || a[0] == '\\');
  bool b_root = !b.empty() && (b[0] == '/' || b[0] == '\\');
  if (a_root != b_root) return false;
  auto pa = path_parts(a);
  auto pb = path_parts(b);
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    // Only the first part can be a drive; a part such as "c:" further down is compared exactly.
    if (i == 0 && is_drive(pa[i]) && is_drive(pb[i])) {
      if (!iequals(pa[i], pb[i])) return false;
    } else if (pa[i] != pb[i]) {
      return false;
    }
  }
  return true;
}

// Changes `config` in place, so it must be given a copy that is not saved afterwards, or the
// environment's values would end up in the file.
std::vector<std::string> env_override_names(config::Config& config) {
  std::vector<std::string> names = config::apply_env_overrides(config).set;
  // Asks whether the variable is set, not whether it turns the switch on, so one set to "0" is
  // named here while the configuration is still writable.
  if (config::read_config_readonly().set) names.emplace_back("DOVRA_CONFIG_READONLY");
  return names;
}

// The ordered type keeps the fields in the order assigned here. An unset provider is an explicit
// null.
ordered_json ai_config_json(const config::AiConfig& ai) {
  ordered_json out = ordered_json::object();
  out["provider"] = ai.provider ? ordered_json(*ai.provider) : ordered_json(nullptr);
  out["title_generation"] = ai.title_generation;
  out["marker_detection"] = ai.marker_detection;
  out["memory_extraction"] = ai.memory_extraction;
  out["skills_discovery"] = ai.skills_discovery;
  return out;
}

asio::awaitable<HttpResponse> list_watch_paths(const AppState& state, HttpRequest, PathParams) {
  FileOutcome outcome = co_await read_config(state.config_path);
  if (!outcome.error.empty()) co_return error_of(outcome);
  co_return json_response(200, watch_list_body(outcome.config.watch));
}

asio::awaitable<HttpResponse> add_watch_path(const AppState& state, HttpRequest request,
                                             PathParams) {
  // The body is checked before the read-only switch, so a malformed request gets its own refusal
  // even when nothing may be changed.
  auto body = read_json_body(kAddWatchPathRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  const json& fields = std::get<json>(body);
  const std::string path = fields["path"].get<std::string>();
  // Neither names a folder, and the file would carry them to every start.
  if (path.empty()) co_return error_response(400, "path must not be empty");
  if (path.find('\0') != std::string::npos) {
    co_return error_response(400, "path must not contain a NUL character");
  }
  if (is_config_readonly()) co_return error_response(403, kReadOnly);
  config::WatchConfig entry;
  entry.path = path;
  entry.parser = fields.value("parser", std::string("claude_code"));
  entry.enabled = fields.value("enabled", true);

  // Runs under the file lock on the freshly loaded list, so two equal requests at once cannot both
  // pass the duplicate test: the second finds the first one's entry and gets the 409.
  auto change = [entry](config::Config& config) -> std::optional<FileOutcome> {
    for (const auto& existing : config.watch) {
      if (same_watch_path(existing.path.string(), entry.path.string())) {
        return failed(409, "Watch path already exists");
      }
    }
    config.watch.push_back(entry);
    return std::nullopt;
  };
  FileOutcome outcome = co_await change_config(state.config_path, std::move(change));
  if (!outcome.error.empty()) co_return error_of(outcome);
  // The answer is the whole list as saved, with the new entry last.
  co_return json_response(201, watch_list_body(outcome.config.watch));
}

asio::awaitable<HttpResponse> delete_watch_path(const AppState& state, HttpRequest,
                                                PathParams params) {
  auto index = read_path_u64(params, "index");
  if (auto* refusal = std::get_if<HttpResponse>(&index)) co_return std::move(*refusal);
  if (is_config_readonly()) co_return error_response(403, kReadOnly);
  std::uint64_t position = std::get<std::uint64_t>(index);
  auto change = [position](config::Config& config) -> std::optional<FileOutcome> {
    // The range is tested against the list loaded under the lock, not one the client saw earlier.
    // It also keeps the erase valid: with two entries, position 2 is refused.
    if (position >= config.watch.size()) return failed(404, "Watch path index out of range");
    config.watch.erase(config.watch.begin() + static_cast<std::ptrdiff_t>(position));
    return std::nullopt;
  };
  FileOutcome outcome = co_await change_config(state.config_path, std::move(change));
  if (!outcome.error.empty()) co_return error_of(outcome);
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> get_config(const AppState& state, HttpRequest, PathParams) {
  FileOutcome outcome = co_await read_config(state.config_path);
  if (!outcome.error.empty()) co_return error_of(outcome);
  config::Config view = std::move(outcome.config);
  // Must run before any field of `view` is read, because it overlays the environment's values. The
  // view thus shows the values in effect, which can differ from the file's.
  std::vector<std::string> overrides = env_override_names(view);

  ordered_json server = ordered_json::object();
  server["host"] = view.server.host;
  server["port"] = view.server.port;
  // Tells only whether a key is set; the key itself stays out of the answer.
  server["has_api_key"] = view.server.api_key.has_value();

  ordered_json watch = ordered_json::array();
  for (std::size_t i = 0; i < view.watch.size(); ++i) {
    ordered_json entry = ordered_json::object();
    entry["index"] = i;
    entry["path"] = view.watch[i].path.string();
    entry["parser"] = view.watch[i].parser;
    entry["enabled"] = view.watch[i].enabled;
    watch.push_back(std::move(entry));
  }

  ordered_json meta = ordered_json::object();
  meta["file_path"] = state.config_path.string();
  meta["readonly"] = is_config_readonly();
  meta["env_overrides"] = overrides;

  ordered_json body = ordered_json::object();
  body["server"] = std::move(server);
  body["watch"] = std::move(watch);
  body["ai"] = ai_config_json(view.ai);
  // The data folder is shown expanded, whereas the watch paths above are shown as the
  // configuration holds them.
  body["data_dir"] = config::expand_path(view.data_dir).string();
  body["meta"] = std::move(meta);
  co_return json_response(200, body);
}

asio::awaitable<HttpResponse> get_ai_config(const AppState& state, HttpRequest, PathParams) {
  FileOutcome outcome = co_await read_config(state.config_path);
  if (!outcome.error.empty()) co_return error_of(outcome);
  // Shows the file's own values, without the environment overlay of get_config.
  co_return json_response(200, ai_config_json(outcome.config.ai));
}

asio::awaitable<HttpResponse> update_ai_config(const AppState& state, HttpRequest request,
                                               PathParams) {
  auto body = read_json_body(kUpdateAiConfigRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  if (is_config_readonly()) co_return error_response(403, kReadOnly);
  json update = std::get<json>(std::move(body));
  // This edit refuses nothing, so past this point only a failed load or save gives an error
  // answer. It owns a copy of `update` because it runs on another thread.
  auto change = [update](config::Config& config) -> std::optional<FileOutcome> {
    apply_ai_config_update(config.ai, update);
    return std::nullopt;
  };
  FileOutcome outcome = co_await change_config(state.config_path, std::move(change));
  if (!outcome.error.empty()) co_return error_of(outcome);
  co_return json_response(200, ai_config_json(outcome.config.ai));
}

asio::awaitable<HttpResponse> update_config(const AppState& state, HttpRequest request,
                                            PathParams) {
  auto body = read_json_body(kUpdateConfigRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  if (is_config_readonly()) co_return error_response(403, kReadOnly);
  json update = std::get<json>(std::move(body));
  auto change = [update](config::Config& config) -> std::optional<FileOutcome> {
    // A body without "ai" changes no setting, but the file is still loaded and saved, and the
    // answer is still a success.
    if (auto it = update.find("ai"); it != update.end()) {
      apply_ai_config_update(config.ai, *it);
    }
    return std::nullopt;
  };
  FileOutcome outcome = co_await change_config(state.config_path, std::move(change));
  if (!outcome.error.empty()) co_return error_of(outcome);
  json answer = json::object();
  answer["success"] = true;
  co_return json_response(200, answer);
}

}  // namespace ormelk::api
