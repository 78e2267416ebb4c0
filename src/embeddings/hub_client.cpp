/*
 * Answers requests for repository files from a cache on disk and downloads what is missing or
 * refused. get() turns the revision into a commit, tests the cached file against the rule and
 * evicts it on a fault, then hands over to download(). That fills a temporary file, checks it, and
 * publishes in a fixed order: blob, snapshot entry, ref. A ref is thus written only once the file
 * it leads to is in place. All downloads of a client share the deadline set in create().
 */
#include "embeddings/hub_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "embeddings/http_download.hpp"
#include "platform/known_folders.hpp"

namespace ormelk::embeddings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "ormelk::embeddings";

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

std::string trim(std::string text) {
  const char* space = " \t\r\n\f\v";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(space);
  return text.substr(begin, end - begin + 1);
}

// None means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// A name that the hub gave us and that becomes a path component: no
// separators, no leading dot, nothing but [A-Za-z0-9._-].
bool safe_component(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names such as those of the
  // temporary files.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only lower-case digits count, so a hash in upper case is treated as a branch or tag name.
bool is_commit_hash(std::string_view revision) {
  if (revision.size() != 40) return false;
  for (char c : revision) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "org/name" becomes "models--org--name".
fs::path repo_folder(const fs::path& cache, const HubRepo& repo) {
  std::string name = "models--";
  for (char c : repo.id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return cache / name;
}

// The commit that the cache records for the revision, if any.
std::optional<std::string> cached_commit(const fs::path& folder, const std::string& revision) {
  // A full hash is its own commit and needs no file in refs/.
  if (is_commit_hash(revision)) return revision;
  // A revision with a slash in it cannot name a file in refs/, so it is a cache miss each time.
  if (!safe_component(revision)) return std::nullopt;
  auto text = read_text(folder / "refs" / revision);
  if (!text) return std::nullopt;
  std::string commit = trim(*text);
  // The text comes from a file and becomes a path component next, so it is held to the same rule
  // as names from the hub.
  if (!safe_component(commit)) return std::nullopt;
  return commit;
}

// Gives the bare tag, used as the blob's file name: W/"abc" becomes abc. The lookups rely on
// header names being in lower case, as download() stores them.
std::string entity_tag(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("x-linked-etag");
  if (it == headers.end()) it = headers.find("etag");
  if (it == headers.end()) return {};
  std::string tag = it->second;
  if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return tag;
}

// A file that is removed on destruction unless released.
class TempFile {
 public:
  // The folder should be on the file system of the later target, since commit() renames and a
  // rename cannot cross file systems.
  explicit TempFile(const fs::path& folder) {
    std::string pattern = (folder / ".download-XXXXXX").string();
    // mkstemp writes the chosen name into pattern, so path_ can be set only afterwards.
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0)
      fail(fmt::format("cannot create a file in {}: {}", folder.string(), std::strerror(errno)));
    path_ = pattern;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    // The path is empty after a successful commit, which keeps the published file from being
    // removed.
    if (!path_.empty()) {
      // The error code form is used because a destructor must not throw.
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Flushes and closes the file, then moves it to `target`.
  void commit(const fs::path& target) {
    // The contents are forced to disk before the rename, so that a crash does not leave a final
    // name on a file with missing data.
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      fail(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    }
    fd_ = -1;
    // Replaces an existing target in one step. If it throws, path_ is still set and the destructor
    // removes the temporary file.
    fs::rename(path_, target);
    path_.clear();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Readers see either the old contents or the new, not a mixture. The parent folder must exist, and
// a short write counts as a failure.
void write_atomically(const fs::path& path, const std::string& contents) {
  TempFile temp(path.parent_path());
  if (::write(temp.fd(), contents.data(), contents.size()) !=
      static_cast<ssize_t>(contents.size())) {
    fail(fmt::format("cannot write {}", path.string()));
  }
  temp.commit(path);
}

void link_snapshot(const fs::path& link, const std::string& etag) {
  fs::create_directories(link.parent_path());
  std::error_code ec;
  // A symbolic link cannot be created over an existing name, so the old entry goes first. It is no
  // error if there is none.
  fs::remove(link, ec);
  // The target is relative to the link's own folder: up from <commit> and from snapshots/, then
  // into blobs/. The link therefore stays valid when the whole cache is moved.
  fs::create_symlink(fs::path("..") / ".." / "blobs" / etag, link, ec);
  // If the link failed but a regular file can be reached under the name, perhaps made by another
  // process meanwhile, that one is kept.
  if (ec && !fs::is_regular_file(link)) {
    // A file system without symbolic links: keep a copy instead.
    fs::copy_file(link.parent_path() / ".." / ".." / "blobs" / etag, link,
                  fs::copy_options::overwrite_existing);
  }
}

// Removes a cached file that is not to be used again: its snapshot entry and,
// when that is a link into blobs/, the blob it names.
void evict(const fs::path& folder, const fs::path& snapshot) {
  std::error_code ec;
  if (fs::is_symlink(snapshot, ec)) {
    const fs::path target = fs::read_symlink(snapshot, ec);
    // Only a link of the exact form that link_snapshot writes leads to the removal of a blob. With
    // one that points elsewhere, just the link goes.
    if (!ec && target.parent_path() == fs::path("..") / ".." / "blobs" &&
        safe_component(target.filename().string())) {
      // Other snapshots may name the same blob. Their links then dangle, which get() takes for a
      // cache miss.
      fs::remove(folder / "blobs" / target.filename(), ec);
    }
  }
  fs::remove(snapshot, ec);
}

// Why the cache may not answer with the file at `path`, if it may not.
std::optional<std::string> cached_fault(const fs::path& path, const FileRule& rule) {
  std::error_code ec;
  // Follows the link, so this is the size of the blob. It is tested first, so that accept does not
  // have to read an oversized file.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return ec.message();
  if (size > rule.max_bytes) {
    return fmt::format("{} bytes, more than the {} allowed", size, rule.max_bytes);
  }
  if (rule.accept) return rule.accept(path);
  return std::nullopt;
}

}  // namespace

// The variables are read through the parameter, so a caller can supply its own set. A value that
// does not qualify is skipped, and the search goes on with the next name.
std::optional<std::string> proxy_from_environment(
    const std::function<const char*(const char*)>& getenv) {
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    // The flags accept a bare host:port by guessing its scheme, and let unknown schemes parse so
    // that the list below decides on them.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, value,
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      continue;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    // The order matters: host is read only after its own call has succeeded.
    bool usable = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
    if (usable) {
      std::string s = scheme;
      usable = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
               s == "socks5h";
    }
    // Either pointer may still be null here, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    if (usable) return std::string(value);
  }
  return std::nullopt;
}

HubSettings HubSettings::from_environment() {
  HubSettings settings;
  if (const char* endpoint = std::getenv("HF_ENDPOINT");
      endpoint != nullptr && endpoint[0] != '\0') {
    settings.endpoint = endpoint;
  }
  // Without a profile folder cache_dir stays unset, and create() then refuses the settings.
  if (auto profile = platform::profile_folder()) {
    fs::path root = *profile / ".cache" / "huggingface";
    settings.cache_dir = root / "hub";
    if (auto token = read_text(root / "token")) {
      std::string trimmed = trim(*token);
      if (!trimmed.empty()) settings.token = std::move(trimmed);
    }
  }
  settings.proxy = proxy_from_environment([](const char* name) { return std::getenv(name); });
  return settings;
}

TextResult<HubClient> HubClient::create(HubSettings settings) {
  if (!settings.cache_dir) return TextResult<HubClient>::failure("Cache directory cannot be found");
  if (!init_http()) return TextResult<HubClient>::failure("the HTTP client cannot be initialised");
  // The URL is joined with a slash of its own, so a trailing one in the endpoint would be doubled.
  while (settings.endpoint.size() > 1 && settings.endpoint.back() == '/')
    settings.endpoint.pop_back();
  // Has to come before the settings are moved from. The time runs from here, not from the first
  // download.
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  return TextResult<HubClient>::success(HubClient(std::move(settings), deadline));
}

HubFile HubClient::get(const HubRepo& repo, std::string_view filename, const FileRule& rule) const {
  HubFile out;
  // The name becomes part of both a path and the URL, so files in subfolders of a repository are
  // refused too.
  if (!safe_component(filename)) {
    out.fault = fmt::format("invalid file name {}", base::cut_bytes(filename, 255));
    return out;
  }
  const fs::path folder = repo_folder(*settings_.cache_dir, repo);
  if (auto commit = cached_commit(folder, repo.revision)) {
    fs::path path = folder / "snapshots" / *commit / filename;
    std::error_code ec;
    // With the error code, a missing file or a dangling link gives false instead of an exception.
    if (fs::is_regular_file(path, ec)) {
      auto fault = cached_fault(path, rule);
      if (!fault) {
        out.path = std::move(path);
        return out;
      }
      base::log_warn(kTarget, "The cached {} cannot be used, fetching it again: {}", filename,
                     *fault);
      // The entry goes before the new fetch, so nothing is left in the cache if that fetch fails.
      evict(folder, path);
    }
  }
  // Faults of the transfer and of the file system both arrive as exceptions and become the fault
  // text, with refused left false.
  try {
    return download(repo, filename, rule);
  } catch (const std::exception& e) {
    out.fault = e.what();
    return out;
  }
}

HubFile HubClient::download(const HubRepo& repo, std::string_view filename,
                            const FileRule& rule) const {
  const fs::path folder = repo_folder(*settings_.cache_dir, repo);
  fs::create_directories(folder / "blobs");
  fs::create_directories(folder / "refs");
  // Lives in blobs/, next to its final name. Each exit before commit(), by return or by exception,
  // removes it.
  TempFile temp(folder / "blobs");

  DownloadOptions options;
  options.token = settings_.token;
  options.token_origin = settings_.endpoint;
  options.proxy = settings_.proxy;
  options.progress = settings_.progress && ::isatty(STDERR_FILENO) == 1;
  options.progress_label = std::string(filename);
  options.connect_timeout = settings_.connect_timeout;
  options.low_speed_bytes = settings_.low_speed_bytes;
  options.low_speed_time = settings_.low_speed_time;
  options.deadline = deadline_;
  options.max_bytes = rule.max_bytes;
  const std::string url =
      fmt::format("{}/{}/resolve/{}/{}", settings_.endpoint, repo.id, repo.revision, filename);
  DownloadResult result = embeddings::download(url, temp.fd(), options);

  auto header = [&](const char* name) {
    auto it = result.headers.find(name);
    return it == result.headers.end() ? std::string() : it->second;
  };
  // Taken from the answer because the revision may be a branch, while snapshots are filed by
  // commit.
  const std::string commit = header("x-repo-commit");
  const std::string etag = entity_tag(result.headers);
  // Both values come from the server and name files below, so they are checked before any path is
  // built from them.
  if (!safe_component(commit) || !safe_component(etag)) {
    fail(fmt::format("the answer for {} names no usable commit and entity tag", url));
  }
  // The check is skipped when the header is absent. The sizes are compared as text, so a value
  // that is not a plain number fails.
  if (std::string size = header("x-linked-size");
      !size.empty() && size != std::to_string(result.bytes)) {
    fail(fmt::format("incomplete download of {}: {} of {} bytes", url, result.bytes,
                     base::cut_bytes(size, 32)));
  }
  HubFile out;
  if (rule.accept) {
    // The file is still open, but its bytes went out through write() without a buffer, so accept
    // can read them all by path.
    if (auto refusal = rule.accept(temp.path())) {
      out.fault = std::move(*refusal);
      out.refused = true;
      return out;  // the temporary file goes with `temp`
    }
  }
  temp.commit(folder / "blobs" / etag);
  const fs::path link = folder / "snapshots" / commit / filename;
  link_snapshot(link, etag);
  // A revision that is the commit itself needs no ref, and one with a slash gets none, matching
  // what cached_commit can look up.
  if (commit != repo.revision && safe_component(repo.revision)) {
    write_atomically(folder / "refs" / repo.revision, commit);
  }
  out.path = link;
  return out;
}

}  // namespace ormelk::embeddings
