// The session routes of the running service over a transcript its watcher
// ingested.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fixture_session.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ormelk::testing::ChildProcess;
using ormelk::testing::http_get_raw;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

namespace {

using ormelk::testing::e2e::kSession;

// A reply too short for a status line leaves the status at 0, which no expected status matches.
struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  std::string raw = http_get_raw(port, path);
  Answer answer;
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, and the length check
  // makes sure they are there before stoi reads them.
  if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
  // The body starts after the four bytes of the blank line that ends the headers; without that
  // line it stays empty.
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// The service on a free port watching home/transcripts, its database in
// home/data, logging with `log_filter` (empty: the default filter).
struct Service {
  // The order of the members matters: folder is built from home, and destruction runs in reverse,
  // so the child goes before the directory it works in.
  TempDir home;
  fs::path folder = home.path() / "transcripts" / "-home-u-spotter";
  int port = ormelk::testing::free_port();
  std::unique_ptr<ChildProcess> child;

  // The constructor returns as soon as the child is started. Callers wait for HTTP and for the
  // watcher's log line themselves before they use the service.
  explicit Service(const std::string& log_filter) {
    fs::create_directories(folder);
    const fs::path cfg = home.path() / "config.toml";
    write_file(cfg, "data_dir = \"" + (home.path() / "data").string() + "\"\n[server]\nport = " +
                        std::to_string(port) + "\nmdns_enabled = false\n[[watch]]\npath = \"" +
                        (home.path() / "transcripts").string() +
                        "\"\nparser = \"claude_code\"\nenabled = true\n");
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ORMELK_BINARY, "-c", cfg.string()},
        std::map<std::string, std::string>{
            {"HOME", home.path().string()}, {"DOVRA_LOG", log_filter}, {"NO_COLOR", "1"}});
  }

  // Copies the fixture session in and waits until the list shows it.
  nlohmann::json ingest_fixture_session() {
    // copy_file throws if the target exists, so this can be called once per Service.
    fs::copy_file(fs::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter" /
                      (kSession + ".jsonl"),
                  folder / (kSession + ".jsonl"));
    nlohmann::json list;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ingesting runs in the service's own time, so the list is polled every 100 ms for up to 60
    // seconds. On a timeout the last list read is returned, or null if no request got a 200;
    // callers therefore check "total" first.
    while (std::chrono::steady_clock::now() < until) {
      Answer answer = get(port, "/api/sessions");
      if (answer.status == 200) {
        list = nlohmann::json::parse(answer.body);
        if (list["total"] == 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return list;
  }
};

}  // namespace

TEST(SessionRoutesE2e, WatchedTranscriptIsBrowsable) {
  Service service("");
  ChildProcess& child = *service.child;
  const int port = service.port;
  const fs::path& folder = service.folder;
  ASSERT_TRUE(ormelk::testing::wait_for_http(port)) << child.err();
  // The port can answer before the watcher is ready, so both waits come before the transcript is
  // copied in.
  ASSERT_TRUE(child.wait_for_stderr("File watcher started")) << child.err();
  nlohmann::json list = service.ingest_fixture_session();
  ASSERT_EQ(list["total"], 1) << child.err();
  EXPECT_EQ(list["sessions"][0]["id"], kSession);

  // The configuration sets no session limit, and the reply then gives -1 for both the limit and
  // what remains.
  EXPECT_EQ(get(port, "/api/sessions/limit").body,
            R"({"count":1,"limit":-1,"remaining":-1,"at_limit":false})");
  Answer detail = get(port, "/api/sessions/" + kSession);
  EXPECT_EQ(detail.status, 200);
  // The detail route must give the very object the list holds, field for field.
  EXPECT_EQ(nlohmann::json::parse(detail.body), list["sessions"][0]);
  // limit=2 cuts the page but not the total, which still counts all messages of the session.
  auto page =
      nlohmann::json::parse(get(port, "/api/sessions/" + kSession + "/messages?limit=2").body);
  EXPECT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["total"], list["sessions"][0]["message_count"]);
  auto lines = nlohmann::json::parse(get(port, "/api/sessions/" + kSession + "/bytes").body);
  EXPECT_EQ(lines["file_size"], fs::file_size(folder / (kSession + ".jsonl")));
  // %22 is a double quote, so the search text is an unclosed phrase. It must give an empty result
  // and not an error.
  EXPECT_EQ(get(port, "/api/sessions/" + kSession + "/search?q=%22open").body, R"({"results":[]})");
  EXPECT_EQ(get(port, "/api/sessions/" + kSession + "/markers").body, R"({"markers":[]})");

  child.signal(SIGINT);
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child.err();
}

// A stored transcript replaced by a FIFO: the watcher refuses it with one
// WARN, /bytes answers at once instead of pinning a thread in open(), and
// the shutdown completes.
TEST(SessionRoutesE2e, TranscriptReplacedByFifoIsRefusedAndShutdownCompletes) {
  Service service("ormelk=info");
  ChildProcess& child = *service.child;
  ASSERT_TRUE(ormelk::testing::wait_for_http(service.port)) << child.err();
  ASSERT_TRUE(child.wait_for_stderr("File watcher started")) << child.err();
  // The session has to be stored while its transcript is still a regular file, so that the /bytes
  // requests below are for a known session.
  ASSERT_EQ(service.ingest_fixture_session()["total"], 1) << child.err();

  const fs::path file = service.folder / (kSession + ".jsonl");
  // mkfifo fails on a path that exists, so the transcript is removed first.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(child.wait_for_stderr("Skipping " + file.string() + ": not a regular file"))
      << child.err();
  // Opening a FIFO for reading blocks until a writer appears, and here none ever does. Each
  // request must still get its error, so one that hangs would show here.
  for (int i = 0; i < 3; ++i) {
    Answer bytes = get(service.port, "/api/sessions/" + kSession + "/bytes");
    EXPECT_EQ(bytes.status, 500);
    EXPECT_EQ(bytes.body, R"({"error":"Failed to read session file"})");
  }

  child.signal(SIGINT);
  auto status = child.wait(std::chrono::seconds(30));
  // An empty status means the child had not ended within the 30 seconds, so it must be checked
  // before it is dereferenced.
  ASSERT_TRUE(status) << "no shutdown: " << child.err();
  EXPECT_EQ(*status, 0) << child.err();
}
