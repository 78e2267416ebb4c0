// HubClient: fetches files of a model repository from the model hub into the
// user's hub cache and answers from that cache when it already holds them.
//
// Cache layout below `cache_dir`, shared with the user's other hub tools:
//   models--<org>--<name>/refs/<revision>              the revision's commit
//   models--<org>--<name>/blobs/<etag>                 file contents
//   models--<org>--<name>/snapshots/<commit>/<file>    link to ../../blobs/<etag>
// A file is downloaded to a temporary name in blobs/ and renamed only when
// complete, of the announced size, within its rule's size bound and accepted
// by the rule, so an interrupted, oversized or unusable download leaves
// nothing under a final name. A cached file that its rule refuses is removed
// and fetched again; a download is not retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "embeddings/result.hpp"

namespace ormelk::embeddings {

struct HubSettings {
  std::string endpoint = "https://huggingface.co";
  std::optional<std::filesystem::path> cache_dir;  // none: no profile folder
  std::optional<std::string> token;                // sent only to the endpoint's origin
  std::optional<std::string> proxy;
  bool progress = true;  // shown on stderr, and only when stderr is a terminal
  std::chrono::seconds connect_timeout{30};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // How long all the downloads of one client may take together, counted
  // from its creation.
  std::chrono::seconds time_limit{std::chrono::minutes(30)};

  // The defaults of this user: endpoint from HF_ENDPOINT when set, cache in
  // <profile>/.cache/huggingface/hub, token from <profile>/.cache/huggingface/token
  // (trimmed; empty means none), proxy from proxy_from_environment().
  static HubSettings from_environment();
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY and
// http_proxy whose value is a usable proxy address (an http, https or socks
// URL with a host, or host[:port]); none when no variable holds one.
std::optional<std::string> proxy_from_environment(
    const std::function<const char*(const char*)>& getenv);

struct HubRepo {
  std::string id;        // "org/name"
  std::string revision;  // a branch, tag or commit
};

// What a caller requires of one file before the cache keeps it.
struct FileRule {
  // A larger download is ended and refused, announced or not.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Reads the file at the path: nothing when it is usable, else why not.
  // Empty: any file is usable.
  std::function<std::optional<std::string>(const std::filesystem::path&)> accept;
};

// The outcome of HubClient::get.
struct HubFile {
  std::optional<std::filesystem::path> path;  // the file, when got
  std::string fault;     // otherwise the hub's or the transfer's fault, or the refusal
  bool refused = false;  // `fault` is the text the rule's accept gave for a download
  explicit operator bool() const { return path.has_value(); }
};

class HubClient {
 public:
  // Fails with "Cache directory cannot be found" when the settings have no
  // cache folder, or with the HTTP library's fault.
  static TextResult<HubClient> create(HubSettings settings);

  // The local path of `filename` of the repository at its revision: from the
  // cache when it holds the file and the rule accepts it (no network), else
  // downloaded first and kept only when the rule accepts the download.
  HubFile get(const HubRepo& repo, std::string_view filename, const FileRule& rule = {}) const;

  const HubSettings& settings() const { return settings_; }

 private:
  HubClient(HubSettings settings, std::chrono::steady_clock::time_point deadline)
      : settings_(std::move(settings)), deadline_(deadline) {}
  HubFile download(const HubRepo& repo, std::string_view filename, const FileRule& rule) const;

  HubSettings settings_;
  std::chrono::steady_clock::time_point deadline_;  // of every download
};

}  // namespace ormelk::embeddings
