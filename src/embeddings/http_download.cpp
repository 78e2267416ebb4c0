/*
 * Carries out a download as a chain of single requests, each with its own Hop. configure() gives
 * libcurl the address of the Hop, the callbacks fill it during curl_easy_perform, and download()
 * then reads it to choose between a fault, the next hop and the result. The status has to be known
 * before body bytes come, because only the body of a 200 answer reaches the descriptor. The
 * descriptor belongs to the caller and is neither closed nor rewound here.
 */
#include "embeddings/http_download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ormelk::embeddings {
namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

struct UrlParts {
  std::string scheme, host, port;
};

// Gives the parts in a form that can be compared directly: scheme and host in lower case, the port
// filled in from the scheme when the URL has none. HTTPS without a port thus equals https with
// port 443.
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Copies the text out because libcurl allocates it and wants it back through curl_free. A part
  // that is absent gives an empty string.
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return {};
    std::string text = value;
    curl_free(value);
    return text;
  };
  UrlParts parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (auto* s : {&parts.scheme, &parts.host}) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(s->begin(), s->end(), s->begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  return parts;
}

// Expects the host as parse_url gives it: in lower case, an IPv6 address in its brackets.
bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// `location` resolved against `base`; only http and https targets.
std::string resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  // Setting a second URL on a handle that holds one resolves it against the first: from the path
  // /a/b, the location c leads to /a/c. The flag lets foreign schemes parse, so that they get the
  // scheme message below.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    fail(fmt::format("invalid redirect location {}", location));
  }
  char* value = nullptr;
  curl_url_get(handle.get(), CURLUPART_URL, &value, 0);
  std::string url = value ? value : "";
  curl_free(value);
  // The resolved URL is checked, not the location, which may be relative and have no scheme of its
  // own.
  auto parts = parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    fail(fmt::format("redirect to an unsupported location {}", location));
  }
  return url;
}

// State of one hop, filled by the header and body callbacks.
struct Hop {
  int fd = -1;
  // From the latest status line; 0 until one has been read.
  long status = 0;
  std::map<std::string, std::string> headers;
  // Stays at or below max_bytes, which on_body's subtraction relies on.
  std::uint64_t bytes = 0;
  // This flag and the next keep the reason for a callback's abort, since libcurl itself reports
  // only a general write error.
  bool write_failed = false;
  bool too_large = false;
  // Must be set before the transfer starts; the callbacks use it unchecked.
  const DownloadOptions* options = nullptr;
  // Starts at -1 so that 0% is printed too.
  curl_off_t last_percent = -1;
};

// Gets one header line per call, without a terminating null. Returning anything but the full size
// ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (a second one follows 100 Continue, say). The status
    // must be known before the first body byte arrives.
    hop->headers.clear();
    auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404: strtol starts after the first space and stops at the
    // next.
    hop->status =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that closes the headers comes through here as well.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // For "X:" followed by CR LF, begin is 2 (the CR) and end is 1 (the colon), so the test for end
  // < begin yields an empty value.
  std::size_t begin = line.find_first_not_of(" \t", colon + 1);
  std::size_t end = line.find_last_not_of(" \t\r\n");
  std::string& value = hop->headers[name] =
      begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
  if (hop->status == 200 && name == "content-length") {
    // A body announced larger than the bound is refused before it starts.
    errno = 0;
    char* rest = nullptr;
    const unsigned long long announced = std::strtoull(value.c_str(), &rest, 10);
    // A number beyond 64 bits counts as too large. A value without digits is passed over here, and
    // the bound in on_body still holds.
    if (errno == ERANGE || (rest != value.c_str() && announced > hop->options->max_bytes)) {
      hop->too_large = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop->status != 200) return n;  // an error page or a redirect body: dropped
  // Subtracting avoids the overflow that bytes + n could have. With a bound of 100 and 90 bytes
  // written, a chunk of 11 is refused whole, because 11 > 10.
  if (n > hop->options->max_bytes - hop->bytes) {
    hop->too_large = true;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    // write may take only part of the chunk, so the loop goes on from where it stopped.
    ssize_t wrote = ::write(hop->fd, data + done, n - done);
    if (wrote <= 0) {
      hop->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
  hop->bytes += n;
  return n;
}

// libcurl calls this often, so a line is printed only when the whole percentage changes: 512 of
// 1000 bytes shows as 51%. A return other than 0 would abort the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (total <= 0 || hop->status != 200) return 0;
  curl_off_t percent = now * 100 / total;
  if (percent == hop->last_percent) return 0;
  hop->last_percent = percent;
  std::fprintf(stderr, "\rDownloading %s: %3d%% (%.1f of %.1f MB)%s",
               hop->options->progress_label.c_str(), static_cast<int>(percent), now / 1e6,
               total / 1e6, percent == 100 ? "\n" : "");
  return 0;
}

// libcurl copies the strings but keeps plain pointers to the header list and the Hop, so both must
// outlive the transfer.
void configure(CURL* curl, const std::string& url, Hop& hop, curl_slist* headers,
               const DownloadOptions& options) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "ormelk");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The empty string switches proxies off. A null pointer would let libcurl read the proxy
  // variables of the environment itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy ? options.proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, options.progress ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
}

}  // namespace

// A URL that cannot be parsed gets no token. Because the schemes must match, a redirect from https
// to http on the same host loses it as well.
bool token_allowed(const std::string& url, const std::string& origin) {
  auto target = parse_url(url);
  auto allowed = parse_url(origin);
  if (!target || !allowed) return false;
  if (target->scheme != allowed->scheme || target->host != allowed->host ||
      target->port != allowed->port) {
    return false;
  }
  return target->scheme == "https" || is_loopback(target->host);
}

bool init_http() {
  // A static local is initialised once even when threads race here. A failure is remembered too,
  // not tried again.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

DownloadResult download(const std::string& url, int fd, const DownloadOptions& options) {
  if (!init_http()) fail("the HTTP client cannot be initialised");
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) fail("the HTTP client cannot be initialised");
  DownloadResult result;
  std::string current = url;
  for (int hops = 0;; ++hops) {
    // hops counts the redirects followed so far, so a limit of 10 allows 11 requests.
    if (hops > options.max_redirects) fail(fmt::format("too many redirects for {}", url));
    // Drops the options of the previous hop, among them its pointers to a header list and a Hop
    // that are gone by now. Open connections are kept for reuse.
    curl_easy_reset(curl.get());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    // Tests the URL of this hop, not the first one, so the token is decided anew after each
    // redirect.
    if (options.token && token_allowed(current, options.token_origin)) {
      std::string line = "Authorization: Bearer " + *options.token;
      headers.reset(curl_slist_append(nullptr, line.c_str()));
    }
    Hop hop;
    hop.fd = fd;
    hop.options = &options;
    configure(curl.get(), current, hop, headers.get(), options);
    const bool limited = options.deadline != std::chrono::steady_clock::time_point::max();
    if (limited) {
      // Rounded up, so that a time-out means the deadline has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          options.deadline - std::chrono::steady_clock::now());
      // The time left is worked out for each hop, so redirects use up one shared budget instead of
      // starting a new one.
      if (left.count() <= 0) fail(fmt::format("the download of {} ran out of time", url));
      curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // Zeroed so that an empty buffer shows that libcurl gave no details; the general text for the
    // code is used then.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl.get());
    // The flags are looked at before rc, because an abort by a callback also makes rc an error,
    // and a less telling one.
    if (hop.write_failed) fail(fmt::format("writing the download of {} failed", url));
    if (hop.too_large) {
      fail(fmt::format("{} is larger than the {} bytes allowed", current, options.max_bytes));
    }
    // Connection and low-speed time-outs return this same code. Only the clock tells whether the
    // deadline was the cause.
    if (rc == CURLE_OPERATION_TIMEDOUT && limited &&
        std::chrono::steady_clock::now() >= options.deadline) {
      fail(fmt::format("the download of {} ran out of time", url));
    }
    if (rc != CURLE_OK) {
      fail(
          fmt::format("request error: {}: {}", current, error[0] ? error : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    for (auto& [name, value] : hop.headers) result.headers.emplace(name, value);
    // A redirect status without a location is not followed and ends in the status fault below.
    if (status >= 300 && status < 400 && hop.headers.count("location")) {
      current = resolve(current, hop.headers["location"]);
      continue;
    }
    if (status != 200) fail(fmt::format("status code {} for {}", status, current));
    // Stays negative when the server announced no length; there is nothing to compare with then.
    curl_off_t announced = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && static_cast<std::uint64_t>(announced) != hop.bytes) {
      fail(fmt::format("incomplete download of {}: {} of {} bytes", current, hop.bytes, announced));
    }
    result.bytes = hop.bytes;
    result.final_url = current;
    return result;
  }
}

}  // namespace ormelk::embeddings
