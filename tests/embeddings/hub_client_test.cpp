// The hub client and the model load against loopback servers: the three
// fetches, the warm cache, the once-slot, interrupted transfers, where the
// token goes, and names from the hub that must not become paths.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "config/env_guard.hpp"
#include "embeddings/embed_text.hpp"
#include "embeddings/embedding_model.hpp"
#include "embeddings/http_download.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::embeddings {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::TempDir;

LoopbackReply reply(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = {}) {
  LoopbackReply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The snapshot folder is named after this commit and refs/main holds it, so tests use it both in
// replies and in the paths they check.
constexpr const char* kCommit = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
// The request path for a file is this prefix plus the file's name; "main" is the revision that
// refs/main later resolves.
constexpr const char* kPrefix = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";

// `body` served as `file` with the hub's headers.
LoopbackReply reply_for_file(const std::string& file, std::string body) {
  // The commit header has to stay first, since a test below overwrites headers[0] to forge it. The
  // ETag is sent in quotes, but the blob is named without them: etag-config.json.
  return reply(200, {{"X-Repo-Commit", kCommit}, {"ETag", "\"etag-" + file + "\""}},
               std::move(body));
}

// The generated model's three files, served as the hub serves them.
struct ModelFiles {
  std::map<std::string, std::string> bodies;

  ModelFiles() {
    testing::TinyBertOptions options;
    options.layers = 1;
    auto bert = testing::make_tiny_bert(options);
    bodies["config.json"] = bert.config.dump();
    bodies["tokenizer.json"] = bert.tokenizer.dump();
    bodies["model.safetensors"] = bert.safetensors();
  }

  // Gives the file a request is for, or nothing when the path lies outside the prefix or names no
  // model file. Handlers compare the result with a file name to spoil just that reply.
  std::optional<std::string> file_of(const std::string& path) const {
    if (path.rfind(kPrefix, 0) != 0) return std::nullopt;
    std::string name = path.substr(std::string(kPrefix).size());
    if (!bodies.count(name)) return std::nullopt;
    return name;
  }

  LoopbackReply answer(const LoopbackRequest& request) const {
    auto name = file_of(request.path);
    if (!name) return reply(404, {{"X-Error-Code", "EntryNotFound"}}, "not found");
    return reply_for_file(*name, bodies.at(*name));
  }
};

// Built on first use and then shared by the tests, so the model is generated once. Being reachable
// without a capture, it also serves the handlers that capture nothing.
const ModelFiles& files() {
  static const ModelFiles f;
  return f;
}

// Settings for a quiet client that talks to one loopback server and keeps its files in the test's
// own folder. No token is set here; a test that needs one, or other time limits, changes the
// result.
HubSettings settings_for(const std::string& endpoint, const fs::path& cache) {
  HubSettings s;
  s.endpoint = endpoint;
  s.cache_dir = cache;
  s.progress = false;
  s.connect_timeout = std::chrono::seconds(5);
  return s;
}

std::vector<std::string> paths(const LoopbackHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path);
  return out;
}

// The cache names a repository's folder "models--" plus its id with each slash turned into "--".
fs::path repo_dir(const TempDir& cache) {
  return cache / "models--sentence-transformers--all-MiniLM-L6-v2";
}

TEST(HubClient, ThreeFetchesInOrderThenTheWarmCacheNeedsNoServer) {
  TempDir cache;
  LoopbackHttpServer hub([](const LoopbackRequest& r) { return files().answer(r); });
  auto model = load_embedding_model(settings_for(hub.url(), cache.path()));
  ASSERT_TRUE(model) << model.error();
  // Comparing the whole list checks the order and also that no further request was made.
  EXPECT_EQ(paths(hub), (std::vector<std::string>{std::string(kPrefix) + "config.json",
                                                  std::string(kPrefix) + "tokenizer.json",
                                                  std::string(kPrefix) + "model.safetensors"}));
  EXPECT_EQ(testing::read_file(repo_dir(cache) / "refs/main"), kCommit);
  fs::path snapshot = repo_dir(cache) / "snapshots" / kCommit / "model.safetensors";
  EXPECT_TRUE(fs::is_symlink(snapshot));
  // The link target is relative to the snapshot folder: two levels up from snapshots/<commit>/ is
  // the repository folder, where blobs/ lies.
  EXPECT_EQ(fs::read_symlink(snapshot), "../../blobs/etag-model.safetensors");
  EXPECT_TRUE(embed_text(*model.value(), "hello world"));

  // With the server gone, any request of the second load would fail it. The load has to find the
  // commit in refs/main and all three files in the cache, and the count below stays at three.
  hub.stop();
  auto again = load_embedding_model(settings_for(hub.url(), cache.path()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(hub.requests().size(), 3u);
}

// Counts matches that do not overlap by stepping past each one. The piece must not be empty, as
// the position would then never advance and the loop would not end.
std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) {
    ++count;
  }
  return count;
}

// The failure is kept, and said once at WARN with its reason however many
// callers ask afterwards.
TEST(HubClient, FailedLoadIsKeptLoggedOnceAndNotRetried) {
  TempDir cache;
  LoopbackHttpServer hub([](const LoopbackRequest&) { return reply(500, {}, "down"); });
  ModelSlot slot;
  // Each run of this loader would send at least one request, so the request count below shows how
  // often the slot really ran it.
  auto loader = [&] { return load_embedding_model(settings_for(hub.url(), cache.path())); };
  ::testing::internal::CaptureStderr();
  auto first = slot.get(loader);
  auto second = slot.get(loader);
  auto third = slot.get(loader);
  // The capture ends before the first assertion, so a failing one cannot leave the test with
  // stderr still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Failed to download config: ", 0), 0u) << first.error();
  EXPECT_NE(first.error().find("500"), std::string::npos);
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(third.error(), first.error());
  // One request for three calls: the client does not repeat a fetch answered with 500, and the
  // slot does not run the loader again.
  EXPECT_EQ(hub.requests().size(), 1u);
  const std::string warning =
      "Embedding model unavailable until the service restarts: " + first.error();
  EXPECT_EQ(occurrences(log, warning), 1u) << log;
  // Counted apart from the full sentence above, so a second warning in other words would fail the
  // test too.
  EXPECT_EQ(occurrences(log, "WARN"), 1u) << log;
  EXPECT_EQ(log.find("Embedding model loaded successfully"), std::string::npos);
}

TEST(HubClient, UnreachableHubAndMissingFile) {
  TempDir cache;
  int closed_port = 0;
  {
    // This server exists only to obtain a port that was free a moment ago. It is destroyed at the
    // end of the block, so nothing listens there when the client connects.
    LoopbackHttpServer gone([](const LoopbackRequest&) { return reply(200); });
    closed_port = gone.port();
  }
  auto refused = load_embedding_model(
      settings_for("http://127.0.0.1:" + std::to_string(closed_port), cache.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to download config: ", 0), 0u) << refused.error();

  LoopbackHttpServer hub([](const LoopbackRequest& r) {
    // config.json is still served properly, so the load passes its first step and the error has to
    // name the tokenizer.
    if (r.path.find("tokenizer.json") != std::string::npos) return reply(404, {}, "no");
    return files().answer(r);
  });
  auto missing = load_embedding_model(settings_for(hub.url(), cache.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to download tokenizer: ", 0), 0u) << missing.error();
}

TEST(HubClient, NoCacheFolderFailsTheClient) {
  HubSettings s = settings_for("http://127.0.0.1:1", "/unused");
  // Without a cache folder the client cannot be created, so the load ends before any connection.
  // The endpoint and the path above are only fillers.
  s.cache_dir.reset();
  auto model = load_embedding_model(s);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "Failed to create HF API: Cache directory cannot be found");
}

TEST(HubClient, TwoConcurrentFirstCallsLoadOnce) {
  TempDir cache;
  LoopbackHttpServer hub([](const LoopbackRequest& r) {
    LoopbackReply reply = files().answer(r);
    // Each reply waits 100 ms, so a load takes at least 300 ms and the second thread very likely
    // asks while the first load is still running.
    reply.delay = std::chrono::milliseconds(100);
    return reply;
  });
  ModelSlot slot;
  std::atomic<int> loads{0};
  auto loader = [&] {
    ++loads;
    return load_embedding_model(settings_for(hub.url(), cache.path()));
  };
  // Both start as failures, so a thread that stored nothing would fail the check below. They are
  // read only after both joins, which makes the threads' writes visible here.
  ModelResult a = ModelResult::failure("unset"), b = ModelResult::failure("unset");
  std::thread first([&] { a = slot.get(loader); });
  std::thread second([&] { b = slot.get(loader); });
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  // The same pointer, not just an equal model: both callers share the one that was loaded.
  EXPECT_EQ(a.value().get(), b.value().get());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(hub.requests().size(), 3u);
}

TEST(HubClient, LoaderThatThrowsCountsAsAFailedLoad) {
  ModelSlot slot;
  int calls = 0;
  // The return type has to be written out, because a body that only throws would be deduced as
  // void.
  auto loader = [&]() -> ModelResult {
    ++calls;
    throw std::runtime_error("boom");
  };
  // The exception does not reach the caller. Its what() text becomes the error, and the slot keeps
  // it like any other failure, so the second call does not run the loader.
  EXPECT_EQ(slot.get(loader).error(), "boom");
  EXPECT_EQ(slot.get(loader).error(), "boom");
  EXPECT_EQ(calls, 1);
}

TEST(HubClient, InterruptedTransferLeavesNoFileUnderAFinalName) {
  TempDir cache;
  // The weights reply breaks off after half its body, while the two files before it arrive whole.
  LoopbackHttpServer cut([](const LoopbackRequest& r) {
    LoopbackReply reply = files().answer(r);
    if (r.path.find("model.safetensors") != std::string::npos)
      reply.cut_after = reply.body.size() / 2;
    return reply;
  });
  auto model = load_embedding_model(settings_for(cut.url(), cache.path()));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().rfind("Failed to download weights: ", 0), 0u) << model.error();
  EXPECT_FALSE(fs::exists(repo_dir(cache) / "snapshots" / kCommit / "model.safetensors"));
  std::set<std::string> blobs;
  for (const auto& entry : fs::directory_iterator(repo_dir(cache) / "blobs")) {
    blobs.insert(entry.path().filename().string());
  }
  // An exact comparison, so a partial download left under a temporary name would fail it as well
  // as one under the final name.
  EXPECT_EQ(blobs, (std::set<std::string>{"etag-config.json", "etag-tokenizer.json"}));

  // A later process fetches only what is missing.
  LoopbackHttpServer hub([](const LoopbackRequest& r) { return files().answer(r); });
  // The new server has another port but the cache is the same. The two files kept by the failed
  // load are reused, and only the weights are requested.
  auto later = load_embedding_model(settings_for(hub.url(), cache.path()));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(paths(hub), std::vector<std::string>{std::string(kPrefix) + "model.safetensors"});
}

TEST(HubClient, TokenGoesOnlyToTheHubOrigin) {
  TempDir cache;
  // The second server stands for another origin: the host is the same, but the port differs. Its
  // own ETag must not name the blob, as the last check shows.
  LoopbackHttpServer cdn([](const LoopbackRequest&) {
    return reply(200, {{"ETag", "\"cdn-etag\""}}, files().bodies.at("model.safetensors"));
  });
  const std::string cdn_url = cdn.url();
  LoopbackHttpServer hub([&](const LoopbackRequest& r) {
    if (r.path.find("model.safetensors") != std::string::npos) {
      const std::string size = std::to_string(files().bodies.at("model.safetensors").size());
      // The redirect itself carries the commit and the linked ETag. The client has to take both
      // from this reply, since the server it is sent to gives no commit and a different ETag.
      return reply(302,
                   {{"Location", cdn_url + "/blobs/abc?signature=x"},
                    {"X-Repo-Commit", kCommit},
                    {"X-Linked-Etag", "\"sha-model\""},
                    {"X-Linked-Size", size}},
                   "");
    }
    // Target of the relative redirect below. "/cached/" is eight characters, so
    // "/cached/config.json" becomes the prefix plus "config.json" and is answered like a direct
    // request.
    if (r.path.rfind("/cached/", 0) == 0) {
      LoopbackRequest original = r;
      original.path = kPrefix + r.path.substr(8);
      return files().answer(original);
    }
    // A same-origin redirect, given as a relative location.
    return reply(307, {{"Location", "/cached/" + r.path.substr(std::string(kPrefix).size())}}, "");
  });
  HubSettings s = settings_for(hub.url(), cache.path());
  s.token = "hf_secret";
  auto model = load_embedding_model(s);
  ASSERT_TRUE(model) << model.error();
  // The config and the tokenizer take two requests each, the redirect and its target, and the
  // weights take one before they leave for the other server: 2 + 2 + 1.
  ASSERT_EQ(hub.requests().size(), 5u);
  // The token is sent again after a redirect within the same origin. at() throws if the header is
  // missing, so that fails the test too.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer hf_secret");
  ASSERT_EQ(cdn.requests().size(), 1u);
  // The request did arrive, as the line above asserts, and it came without the token.
  EXPECT_EQ(cdn.requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(fs::read_symlink(repo_dir(cache) / "snapshots" / kCommit / "model.safetensors"),
            "../../blobs/sha-model");
}

TEST(HubClient, NamesFromTheHubThatAreNoPlainNamesAreRefused) {
  // One name climbs out of the folder, one contains a separator, one starts with a dot and one is
  // empty. Each would otherwise become a folder name under snapshots/.
  for (const char* commit : {"../../../escape", "a/b", ".hidden", ""}) {
    SCOPED_TRACE(commit);
    TempDir cache;
    LoopbackHttpServer hub([&](const LoopbackRequest& r) {
      LoopbackReply reply = files().answer(r);
      // headers[0] is the commit header in the order reply_for_file() writes it.
      reply.headers[0].second = commit;
      return reply;
    });
    auto model = load_embedding_model(settings_for(hub.url(), cache.path()));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().rfind("Failed to download config: ", 0), 0u);
    // From snapshots/, three steps up lead through the repository folder and the cache folder to
    // the cache's parent, so this is where "../../../escape" would land.
    EXPECT_FALSE(fs::exists(cache.path().parent_path() / "escape"));
    EXPECT_FALSE(fs::exists(repo_dir(cache) / "snapshots"));
  }
}

// The names in blobs/ (temporary downloads included) and whether the
// snapshot has `file`.
std::set<std::string> blob_names(const TempDir& cache) {
  std::set<std::string> names;
  // With an error code a missing blobs/ folder gives an empty set instead of an exception. A load
  // that fails early may not have created it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(repo_dir(cache) / "blobs", ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool in_snapshot(const TempDir& cache, const std::string& file) {
  std::error_code ec;
  // exists() follows the link, so a link whose blob is gone counts as absent.
  return fs::exists(repo_dir(cache) / "snapshots" / kCommit / file, ec);
}

// A file that does not load is never kept; one that a cache holds from
// before is fetched again, and the model then loads.
TEST(HubClient, AFileIsKeptOnlyOnceItLoads) {
  // These weights are a well-formed file for a model with another intermediate size. They parse
  // and fail only when their shapes are held against config.json, which covers a step that the
  // HTML page never reaches.
  testing::TinyBertOptions wide;
  wide.layers = 1;
  wide.intermediate = 256;
  const std::string html = "<!DOCTYPE html><html><body>Sign in</body></html>";
  struct Row {
    std::string file;
    std::string body;
    // The prefix tells which step refused the file: the weights and the tokenizer when loaded, the
    // config when parsed, and ill-fitting weights when the model is put together.
    std::string prefix;
  } rows[] = {
      {"model.safetensors", html, "Failed to load weights: "},
      {"model.safetensors", testing::make_tiny_bert(wide).safetensors(),
       "Failed to load model: shape mismatch"},
      {"tokenizer.json", html, "Failed to load tokenizer: "},
      {"config.json", html, "Failed to parse config: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " " + row.prefix);
    TempDir cache;
    {
      LoopbackHttpServer bad([&](const LoopbackRequest& r) {
        LoopbackReply reply = files().answer(r);
        // Only the body is swapped. Status, commit and ETag stay good, so the download itself
        // succeeds and the contents are the only reason to refuse it.
        if (files().file_of(r.path) == row.file) reply.body = row.body;
        return reply;
      });
      auto model = load_embedding_model(settings_for(bad.url(), cache.path()));
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().rfind(row.prefix, 0), 0u) << model.error();
      EXPECT_FALSE(in_snapshot(cache, row.file));
      EXPECT_EQ(blob_names(cache).count("etag-" + row.file), 0u);
      // Kept blobs are called "etag-…" in this test, so any other name would be a leftover
      // temporary download.
      for (const auto& name : blob_names(cache)) EXPECT_EQ(name.rfind("etag-", 0), 0u) << name;
    }
    // A cache that kept the bad file under its final names.
    const fs::path snapshot = repo_dir(cache) / "snapshots" / kCommit;
    // Depending on the row, the failed load may have stopped before making these folders. Nothing
    // happens to those that exist already.
    fs::create_directories(snapshot);
    fs::create_directories(repo_dir(cache) / "refs");
    // This entry leads the client from "main" to the commit, and so to the bad file planted below.
    testing::write_file(repo_dir(cache) / "refs/main", kCommit);
    testing::write_file(repo_dir(cache) / "blobs" / ("etag-" + row.file), row.body);
    // create_symlink() fails if the name is taken, so the name is cleared first. remove() takes
    // away a link itself, not its target, and accepts that nothing is there.
    fs::remove(snapshot / row.file);
    fs::create_symlink(fs::path("../../blobs") / ("etag-" + row.file), snapshot / row.file);

    LoopbackHttpServer good([](const LoopbackRequest& r) { return files().answer(r); });
    auto model = load_embedding_model(settings_for(good.url(), cache.path()));
    ASSERT_TRUE(model) << model.error();
    EXPECT_TRUE(embed_text(*model.value(), "hello world"));
    std::size_t asked = 0;
    // Adds one for each request that names the bad file. Requests for the other files are left
    // out, because how many there are depends on how far the first load came.
    for (const auto& path : paths(good)) asked += path == std::string(kPrefix) + row.file;
    EXPECT_EQ(asked, 1u);
    // Read through the snapshot link, so this shows that the bad contents were replaced and not
    // merely passed over for this load.
    EXPECT_EQ(testing::read_file(snapshot / row.file), files().bodies.at(row.file));
  }
}

// Every way of sending too much ends at the bound, and leaves nothing behind.
TEST(HubClient, DownloadsPastTheirBoundAreRefused) {
  using Framing = LoopbackReply::Framing;
  // 1,048,576 bytes, small enough for the endless rows to pass it quickly. The expected message
  // spells out the same number.
  constexpr std::uint64_t kBound = 1 << 20;
  struct Row {
    // The two endless rows announce no size, so the client can only stop them by counting what
    // arrives. Another row announces 10 GiB, and the last sends a finite body exactly one byte
    // over the bound.
    const char* what;
    Framing framing;
    std::optional<std::uint64_t> length;
    std::size_t body;
    bool endless;
  } rows[] = {
      {"endless chunks", Framing::Chunked, std::nullopt, 0, true},
      {"endless until closed", Framing::Close, std::nullopt, 0, true},
      {"announced too large", Framing::Length, std::uint64_t{10} << 30, 0, true},
      {"announced past the range", Framing::Length, std::nullopt, 0, false},
      {"one byte too many", Framing::Chunked, std::nullopt, kBound + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir cache;
    LoopbackHttpServer hub([&](const LoopbackRequest&) {
      LoopbackReply reply = reply_for_file("model.safetensors", std::string(row.body, 'x'));
      reply.framing = row.framing;
      reply.length = row.length;
      // This number has 23 digits and does not fit the 64-bit length field of the reply, so the
      // header is added by hand.
      if (std::string(row.what) == "announced past the range") {
        reply.headers.emplace_back("Content-Length", "99999999999999999999999");
        reply.framing = Framing::Close;
      }
      if (row.endless) {
        // Each call gives another 64 KiB and says there is more, so only the client can end the
        // transfer. Sixteen pieces reach the bound exactly and the next one passes it.
        reply.more = [](std::string& piece) {
          piece.assign(64 << 10, 'x');
          return true;
        };
      }
      return reply;
    });
    // The client is used directly here because the bound comes from the caller's rule; the loader
    // would bring its own.
    auto client = HubClient::create(settings_for(hub.url(), cache.path()));
    ASSERT_TRUE(client);
    FileRule rule;
    rule.max_bytes = kBound;
    HubFile got = client.value().get({kModelRepository, kModelRevision}, "model.safetensors", rule);
    ASSERT_FALSE(got);
    // A download that grows too large is reported in fault, with refused left false.
    EXPECT_FALSE(got.refused);
    EXPECT_NE(got.fault.find("larger than the 1048576 bytes allowed"), std::string::npos)
        << got.fault;
    // The set includes temporary names, so the partial download has to be gone as well.
    EXPECT_EQ(blob_names(cache), std::set<std::string>{});
    EXPECT_FALSE(in_snapshot(cache, "model.safetensors"));
  }
  // The loader's own bound: an endless tokenizer.
  TempDir cache;
  LoopbackHttpServer hub([](const LoopbackRequest& r) {
    LoopbackReply reply = files().answer(r);
    // The other files are served normally, so the load gets past config.json and meets the endless
    // reply at the tokenizer. The bound in the message is 8 MiB.
    if (files().file_of(r.path) == "tokenizer.json") {
      reply.framing = Framing::Chunked;
      reply.more = [](std::string& piece) {
        piece.assign(64 << 10, ' ');
        return true;
      };
    }
    return reply;
  });
  auto model = load_embedding_model(settings_for(hub.url(), cache.path()));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().rfind("Failed to download tokenizer: ", 0), 0u) << model.error();
  EXPECT_NE(model.error().find("larger than the 8388608 bytes allowed"), std::string::npos);
  // The config was complete and had loaded before the tokenizer failed, so it stays in the cache.
  EXPECT_EQ(blob_names(cache), std::set<std::string>{"etag-config.json"});
}

// A hub that sends a little and then nothing more (well within the low-speed
// time) holds the fetch only until the client's time limit.
TEST(HubClient, TheFetchEndsAtItsTimeLimit) {
  TempDir cache;
  LoopbackHttpServer hub([](const LoopbackRequest& r) {
    LoopbackReply reply = files().answer(r);
    // Ten bytes are sent and the connection is then held open, so the client sees neither an end
    // of the body nor a closed connection.
    reply.cut_after = 10;
    reply.hold = true;
    return reply;
  });
  HubSettings s = settings_for(hub.url(), cache.path());
  // An hour for the low-speed check keeps it from ending the transfer, which leaves the one-second
  // limit as the only thing that can.
  s.low_speed_time = std::chrono::hours(1);
  s.time_limit = std::chrono::seconds(1);
  auto model = load_embedding_model(s);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().rfind("Failed to download config: the download of ", 0), 0u)
      << model.error();
  EXPECT_NE(model.error().find("ran out of time"), std::string::npos) << model.error();
  EXPECT_EQ(blob_names(cache), std::set<std::string>{});
  // The server is stopped before its count is read. The count of one shows that the client itself
  // dropped the connection.
  hub.stop();
  EXPECT_EQ(hub.left_by_client(), 1u);
}

// try_get never waits: it starts the one load and answers nothing until the
// load has ended; get() callers wait for that same load.
TEST(ModelSlot, TryGetStartsTheLoadAndNeverWaits) {
  ModelSlot slot;
  // The loader blocks until this promise is fulfilled, so the test decides how long the load stays
  // unfinished.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  auto loader = [&]() -> ModelResult {
    ++loads;
    released.wait();
    return ModelResult::failure("loaded late");
  };
  std::vector<std::function<void()>> started;
  // Stores the job instead of running it, so the slot can be asked again while the load has been
  // handed out but not begun.
  auto start = [&](std::function<void()> job) { started.push_back(std::move(job)); };

  EXPECT_FALSE(slot.try_get(loader, start));
  // The load is already pending, so this call gives no second job to start.
  EXPECT_FALSE(slot.try_get(loader, start));
  ASSERT_EQ(started.size(), 1u);
  std::thread pool(started.front());
  // get() joins the pending load, whichever thread gets there first, and returns only when it has
  // ended.
  std::thread waiter([&] { EXPECT_EQ(slot.get(loader).error(), "loaded late"); });
  EXPECT_FALSE(slot.try_get(loader, start));
  // This has to come before the joins: the loader waits for it, so joining first would block
  // forever.
  release.set_value();
  pool.join();
  waiter.join();
  auto ended = slot.try_get(loader, start);
  // Tests that there is an answer at all. The answer itself is a failed load, which try_get()
  // returns like any other outcome.
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error(), "loaded late");
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(started.size(), 1u);

  // A job that is dropped unrun is a failed load, not a load forever pending.
  ModelSlot dropped;
  // This starter destroys the job without calling it. The slot notices and ends the load as
  // failed; otherwise every later get() would wait for a load that nobody runs.
  EXPECT_FALSE(dropped.try_get(loader, [](std::function<void()>) {}));
  auto outcome = dropped.try_get(loader, start);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  // get() returns the failure that try_get() reported, not the loader's "loaded late", so the
  // loader was not run after the job was dropped.
  EXPECT_EQ(dropped.get(loader).error(), outcome->error());
}

TEST(HubSettings, FromTheEnvironment) {
  TempDir home;
  config::testing::EnvGuard env;
  // The cache folder and the token file are looked up under HOME, so an empty temporary home keeps
  // the developer's own token and cache out of the test.
  env.set("HOME", home.path().string());
  env.unset("HF_ENDPOINT");
  // A proxy set on the machine that runs the tests would otherwise show up in the plain settings.
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    env.unset(name);
  }
  HubSettings plain = HubSettings::from_environment();
  EXPECT_EQ(plain.endpoint, "https://huggingface.co");
  EXPECT_EQ(plain.cache_dir, home.path() / ".cache/huggingface/hub");
  EXPECT_FALSE(plain.token);
  EXPECT_FALSE(plain.proxy);

  fs::create_directories(home / ".cache/huggingface");
  // A token file with nothing but white space counts as no token, so no empty credential is sent.
  testing::write_file(home / ".cache/huggingface/token", " \n");
  EXPECT_FALSE(HubSettings::from_environment().token);
  // The spaces in front and the newline at the end are trimmed, as the expected "hf_abc" shows.
  testing::write_file(home / ".cache/huggingface/token", "  hf_abc\n");
  env.set("HF_ENDPOINT", "http://127.0.0.1:9");
  env.set("https_proxy", "proxy.example:3128");
  HubSettings set = HubSettings::from_environment();
  EXPECT_EQ(set.token, "hf_abc");
  EXPECT_EQ(set.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(set.proxy, "proxy.example:3128");
}

TEST(HubSettings, ProxyIsTheFirstUsableVariable) {
  using Env = std::map<std::string, std::string>;
  // A variable is passed over when it is empty, is no usable address, or has a scheme such as ftp,
  // and the search goes on to the next one. A plain host and port is accepted and returned as
  // written.
  struct Row {
    Env env;
    std::optional<std::string> proxy;
  } rows[] = {
      {{}, std::nullopt},
      {{{"http_proxy", "http://p:1"}}, "http://p:1"},
      {{{"ALL_PROXY", "socks5h://s:1080"}, {"HTTPS_PROXY", "http://h:1"}}, "socks5h://s:1080"},
      {{{"ALL_PROXY", ""}, {"all_proxy", "::bad::"}, {"HTTPS_PROXY", "http://h:1"}}, "http://h:1"},
      {{{"https_proxy", "ftp://f:21"}, {"HTTP_PROXY", "plain-host:8080"}}, "plain-host:8080"},
  };
  for (const Row& row : rows) {
    // The lookup is passed in, so the rows need not touch the process environment. It gives null
    // for an unset variable, which differs from one set to an empty string. The return type is
    // written out because the two branches have different types.
    auto proxy = proxy_from_environment([&](const char* name) -> const char* {
      auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(proxy, row.proxy);
  }
}

TEST(HubSettings, TokenOnlyForTheSameOriginOverTlsOrLoopback) {
  struct Row {
    const char* url;
    const char* origin;
    bool allowed;
  } rows[] = {
      {"https://hub.example/a/b", "https://hub.example", true},
      {"https://HUB.example:443/x", "https://hub.example", true},
      {"https://cdn.hub.example/x", "https://hub.example", false},
      {"https://hub.example:8443/x", "https://hub.example", false},
      {"http://hub.example/x", "http://hub.example", false},
      {"http://hub.example/x", "https://hub.example", false},
      {"http://127.0.0.1:5000/x", "http://127.0.0.1:5000", true},
      {"http://127.0.0.1:5001/x", "http://127.0.0.1:5000", false},
      {"http://localhost:5000/x", "http://127.0.0.1:5000", false},
  };
  for (const Row& row : rows) EXPECT_EQ(token_allowed(row.url, row.origin), row.allowed) << row.url;
}

}  // namespace
}  // namespace ormelk::embeddings
