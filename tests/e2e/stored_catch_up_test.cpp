// A restart of the service over its database: stored transcripts that grew
// while it was stopped are taken in without being touched again; unchanged
// ones are not read, and files the database does not know stay unknown.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ormelk::testing::ChildProcess;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

namespace stored_catch_up_test {

const std::string kGrowing = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";
const std::string kUnchanged = "55604662-cf2a-4331-851a-ec234028f8ca";
const std::string kUnknown = "0b1c4a5e-0000-4000-8000-000000000001";
const std::string kCaughtUp = "Stored transcripts changed while not watched: ";

std::string fixture(const std::string& session) {
  return read_file(fs::path(ORMELK_FIXTURES) / "transcripts" / "-home-USER-projects-spotter" /
                   (session + ".jsonl"));
}

// The first `n` lines of `text` (each with its line feed), and the rest.
std::pair<std::string, std::string> split_lines(const std::string& text, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return {text.substr(0, at), text.substr(at)};
}

nlohmann::json get_json(int port, const std::string& path) {
  std::string raw = ormelk::testing::http_get_raw(port, path);
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || raw.substr(9, 3) != "200" || end == std::string::npos) return nullptr;
  return nlohmann::json::parse(raw.substr(end + 4), nullptr, false);
}

// Polls until `done` holds for the answer of `path`; the last answer.
template <class Done>
nlohmann::json poll(int port, const std::string& path, Done done) {
  nlohmann::json answer;
  for (int i = 0; i < 300; ++i) {
    answer = get_json(port, path);
    if (!answer.is_null() && !answer.is_discarded() && done(answer)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answer;
}

// The service watching home/transcripts over its database in home/data; one
// run per start().
struct Service {
  TempDir home;
  fs::path folder = home.path() / "transcripts" / "-home-u-spotter";
  int port = ormelk::testing::free_port();
  fs::path config = home.path() / "config.toml";
  std::unique_ptr<ChildProcess> child;

  Service() {
    fs::create_directories(folder);
    write_file(config, "data_dir = \"" + (home.path() / "data").string() + "\"\n[server]\nport = " +
                           std::to_string(port) + "\nmdns_enabled = false\n[[watch]]\npath = \"" +
                           (home.path() / "transcripts").string() +
                           "\"\nparser = \"claude_code\"\nenabled = true\n");
  }
  bool start() {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{ORMELK_BINARY, "-c", config.string()},
        std::map<std::string, std::string>{
            {"HOME", home.path().string()}, {"DOVRA_LOG", "ormelk=info"}, {"NO_COLOR", "1"}});
    return ormelk::testing::wait_for_http(port) && child->wait_for_stderr("File watcher started");
  }
  std::optional<int> stop() {
    child->signal(SIGINT);
    return child->wait(std::chrono::seconds(30));
  }
  fs::path transcript(const std::string& session) const { return folder / (session + ".jsonl"); }
  std::int64_t message_count(const std::string& session) {
    nlohmann::json detail = get_json(port, "/api/sessions/" + session);
    return detail.is_object() ? detail.value("message_count", std::int64_t{-1}) : -1;
  }
  nlohmann::json messages(const std::string& session) {
    return get_json(port, "/api/sessions/" + session + "/messages");
  }
};

TEST(StoredCatchUp, LinesAddedWhileStoppedAreTakenInAtTheNextStart) {
  Service service;
  const auto [first_lines, later_lines] = split_lines(fixture(kGrowing), 20);
  const std::string unchanged = fixture(kUnchanged);

  ASSERT_TRUE(service.start()) << service.child->err();
  write_file(service.transcript(kGrowing), first_lines);
  write_file(service.transcript(kUnchanged), unchanged);
  poll(service.port, "/api/sessions",
       [](const nlohmann::json& list) { return list["total"] == 2; });
  const std::int64_t before = service.message_count(kGrowing);
  ASSERT_GT(before, 0) << service.child->err();
  const nlohmann::json unchanged_messages = service.messages(kUnchanged);
  ASSERT_FALSE(unchanged_messages["messages"].empty()) << service.child->err();
  ASSERT_EQ(service.stop(), 0) << service.child->err();

  // While stopped: the growing transcript gets its later lines; the unchanged
  // one keeps its size but not its bytes (a read of it would store other
  // text); a transcript the database never saw appears.
  write_file(service.transcript(kGrowing), first_lines + later_lines);
  const std::string said = "mix phx.server doesnt seem to start";
  std::string same_size = unchanged;
  same_size.replace(same_size.find(said), said.size(), "MIX PHX.SERVER DOESNT SEEM TO START");
  write_file(service.transcript(kUnchanged), same_size);
  write_file(service.transcript(kUnknown), unchanged);

  ASSERT_TRUE(service.start()) << service.child->err();
  EXPECT_TRUE(service.child->wait_for_stderr(kCaughtUp + "1\n")) << service.child->err();
  poll(service.port, "/api/sessions/" + kGrowing,
       [&](const nlohmann::json& detail) { return detail["message_count"] > before; });
  EXPECT_GT(service.message_count(kGrowing), before) << service.child->err();
  EXPECT_EQ(service.messages(kUnchanged), unchanged_messages);
  EXPECT_EQ(get_json(service.port, "/api/sessions")["total"], 2);
  const std::int64_t caught_up = service.message_count(kGrowing);
  ASSERT_EQ(service.stop(), 0) << service.child->err();

  // The next start finds nothing changed.
  ASSERT_TRUE(service.start()) << service.child->err();
  EXPECT_TRUE(service.child->wait_for_stderr(kCaughtUp + "0\n")) << service.child->err();
  EXPECT_EQ(service.message_count(kGrowing), caught_up);
  EXPECT_EQ(service.stop(), 0) << service.child->err();
}

}  // namespace stored_catch_up_test
