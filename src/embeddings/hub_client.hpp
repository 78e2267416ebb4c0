// HubClient: fetches files of a model repository from the model hub into the
// user's hub cache and answers from that cache when it already holds them.
//
// Cache layout below `cache_dir`, shared with the user's other hub tools:
//   models--<org>--<name>/refs/<revision>              the revision's commit
//   models--<org>--<name>/blobs/<etag>                 file contents
//   models--<org>--<name>/snapshots/<commit>/<file>    link to ../../blobs/<etag>
// A file is downloaded to a temporary name in blobs/ and renamed only when
// complete and of the announced size, so an interrupted download leaves
// nothing under a final name. Downloads are not retried.
#pragma once

#include <chrono>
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

class HubClient {
 public:
  // Fails with "Cache directory cannot be found" when the settings have no
  // cache folder, or with the HTTP library's fault.
  static TextResult<HubClient> create(HubSettings settings);

  // The local path of `filename` of the repository at its revision: from the
  // cache when present (no network), else downloaded first. The failure text
  // is the hub's or the transfer's fault.
  TextResult<std::filesystem::path> get(const HubRepo& repo, std::string_view filename) const;

  const HubSettings& settings() const { return settings_; }

 private:
  explicit HubClient(HubSettings settings) : settings_(std::move(settings)) {}
  std::filesystem::path download(const HubRepo& repo, std::string_view filename) const;

  HubSettings settings_;
};

}  // namespace ormelk::embeddings
