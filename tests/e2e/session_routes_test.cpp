// The session routes of the running service over a transcript its watcher
// ingested.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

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

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  std::string raw = http_get_raw(port, path);
  Answer answer;
  if (raw.size() > 12) answer.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

}  // namespace

TEST(SessionRoutesE2e, WatchedTranscriptIsBrowsable) {
  TempDir home;
  const fs::path watch = home.path() / "transcripts";
  const fs::path folder = watch / "-home-u-spotter";
  fs::create_directories(folder);
  const int port = ormelk::testing::free_port();
  const fs::path cfg = home.path() / "config.toml";
  write_file(cfg, "data_dir = \"" + (home.path() / "data").string() + "\"\n[server]\nport = " +
                      std::to_string(port) + "\nmdns_enabled = false\n[[watch]]\npath = \"" +
                      watch.string() + "\"\nparser = \"claude_code\"\nenabled = true\n");
  ChildProcess child({ORMELK_BINARY, "-c", cfg.string()},
                     {{"HOME", home.path().string()}, {"DOVRA_LOG", ""}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(ormelk::testing::wait_for_http(port)) << child.err();
  ASSERT_TRUE(child.wait_for_stderr("Watching")) << child.err();

  fs::copy_file(fs::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter" /
                    (kSession + ".jsonl"),
                folder / (kSession + ".jsonl"));
  nlohmann::json list;
  for (int i = 0; i < 100; ++i) {
    Answer answer = get(port, "/api/sessions");
    if (answer.status == 200) {
      list = nlohmann::json::parse(answer.body);
      if (list["total"] == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(list["total"], 1) << child.err();
  EXPECT_EQ(list["sessions"][0]["id"], kSession);

  EXPECT_EQ(get(port, "/api/sessions/limit").body,
            R"({"count":1,"limit":-1,"remaining":-1,"at_limit":false})");
  Answer detail = get(port, "/api/sessions/" + kSession);
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(nlohmann::json::parse(detail.body), list["sessions"][0]);
  auto page =
      nlohmann::json::parse(get(port, "/api/sessions/" + kSession + "/messages?limit=2").body);
  EXPECT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["total"], list["sessions"][0]["message_count"]);
  auto lines = nlohmann::json::parse(get(port, "/api/sessions/" + kSession + "/bytes").body);
  EXPECT_EQ(lines["file_size"], fs::file_size(folder / (kSession + ".jsonl")));
  EXPECT_EQ(get(port, "/api/sessions/" + kSession + "/search?q=%22open").body, R"({"results":[]})");
  EXPECT_EQ(get(port, "/api/sessions/" + kSession + "/markers").body, R"({"markers":[]})");

  child.signal(SIGINT);
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child.err();
}
