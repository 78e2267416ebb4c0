// One HTTP GET of a file into a given open file, on libcurl, with the
// redirects followed by us so that each hop decides on its own whether the
// bearer token goes with it. TLS peers are always verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ormelk::embeddings {

struct DownloadOptions {
  std::optional<std::string> token;  // sent only where token_allowed() says so
  std::string token_origin;          // the only origin that may see the token
  std::optional<std::string> proxy;  // none: connect directly
  bool progress = false;             // progress lines on stderr
  std::string progress_label;
  std::chrono::seconds connect_timeout{30};
  long low_speed_bytes = 1024;              // a transfer slower than this ...
  std::chrono::seconds low_speed_time{60};  // ... for this long is ended
  int max_redirects = 10;
  // The transfer, redirects included, ends with a fault at this time.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A body larger than this, announced or not, ends the transfer with a
  // fault once the bytes up to the bound are written.
  std::uint64_t max_bytes = UINT64_MAX;
};

struct DownloadResult {
  // Response headers (names in lower case) of every hop, first hop first;
  // when a name repeats, the first hop that sent it wins.
  std::map<std::string, std::string> headers;
  std::uint64_t bytes = 0;  // body bytes written to the file
  std::string final_url;
};

// True when `url` has the same scheme, host and port as `origin` and is
// either https or on a loopback host (127.0.0.0/8, ::1, localhost).
bool token_allowed(const std::string& url, const std::string& origin);

// Creates libcurl's global state once; false when that fails.
bool init_http();

// GETs `url` and writes the body of the final 200 answer to `fd`. Throws
// std::runtime_error with the fault (connection, TLS, time-out, a status
// other than 200, too many redirects, a body shorter than announced, a body
// larger than options.max_bytes, the deadline reached).
DownloadResult download(const std::string& url, int fd, const DownloadOptions& options);

}  // namespace ormelk::embeddings
