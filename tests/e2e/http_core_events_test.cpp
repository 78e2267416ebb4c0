// The event stream of the built service (heartbeat, session events from a
// watched folder, two clients), its graceful shutdown with open streams, and
// the refusal of a port that is already served. The keep-alive after a quiet
// interval is tested in-process with the interval made short
// (tests/api/routes/core_routes_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture_session.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"

namespace fs = std::filesystem;

namespace {

using ormelk::testing::http_request;
using ormelk::testing::HttpConnection;
using ormelk::testing::HttpReply;
using ormelk::testing::read_file;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;
using ormelk::testing::TempDir;

using ormelk::testing::e2e::fixture_transcript;
using ormelk::testing::e2e::kProject;
using ormelk::testing::e2e::kSession;

// A user line of the fixture under a new uuid: one more message when appended.
std::string extra_user_line() {
  std::istringstream lines(read_file(fixture_transcript()));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"type\":\"user\"") == std::string::npos) continue;
    auto at = line.find("\"uuid\":\"");
    if (at == std::string::npos) continue;
    line.replace(at + 8, 36, "0e0e0e0e-1111-4222-8333-444444444444");
    return line + "\n";
  }
  return {};
}

// Opens GET /api/events and reads up to the first heartbeat.
void open_stream(HttpConnection& connection) {
  connection.send_request("GET", "/api/events");
  ASSERT_TRUE(
      connection.read_until("event: heartbeat\ndata: {\"type\":\"heartbeat\",\"timestamp\":\""))
      << connection.received();
}

// The number after `"message_count":` in the n-th (0-based) session_parsed
// event of the session, or -1.
long parsed_count(const std::string& text, int n) {
  const std::string marker = std::string(
                                 "event: session:parsed\ndata: {\"type\":\"session_parsed\","
                                 "\"session_id\":\"") +
                             kSession + "\",\"message_count\":";
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = text.find(marker, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return -1;
  }
  return std::stol(text.substr(at + marker.size()));
}

}  // namespace

TEST(HttpCoreEvents, StreamsCarryHeartbeatAndSessionEventsUntilShutdown) {
  ServiceConfig config;
  config.storage = "db";
  config.tail = "[[watch]]\npath = \"~/projects\"\nparser = \"claude_code\"\nenabled = true\n";
  ServiceUnderTest service(config);
  const fs::path folder = service.home() / "projects" / kProject;
  fs::create_directories(folder);
  ASSERT_TRUE(service.start()) << service.log();
  ASSERT_TRUE(service.process().wait_for_stderr("File watcher started")) << service.log();

  HttpConnection first(service.port(), std::chrono::seconds(25));
  HttpConnection second(service.port(), std::chrono::seconds(25));
  open_stream(first);
  open_stream(second);
  for (HttpConnection* c : {&first, &second}) {
    const std::string& head = c->received();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  }

  // A new transcript in the watched folder is parsed in full.
  const fs::path transcript = folder / (std::string(kSession) + ".jsonl");
  const std::string original = read_file(fixture_transcript());
  ASSERT_FALSE(original.empty());
  ormelk::testing::write_file(transcript, original);
  for (HttpConnection* c : {&first, &second}) {
    ASSERT_TRUE(c->read_until("\"type\":\"session_parsed\"")) << c->received() << service.log();
  }
  const long full = parsed_count(first.received(), 0);
  EXPECT_GT(full, 0) << first.received();

  // An appended line: the change with both sizes, then the new total.
  const std::string line = extra_user_line();
  ASSERT_FALSE(line.empty());
  {
    std::ofstream out(transcript, std::ios::app | std::ios::binary);
    out << line;
  }
  const std::string changed =
      std::string("event: session:changed\ndata: {\"type\":\"session_changed\",\"session_id\":\"") +
      kSession + "\",\"file_path\":\"" + transcript.string() +
      "\",\"previous_size\":" + std::to_string(original.size()) +
      ",\"new_size\":" + std::to_string(original.size() + line.size()) + "}\n\n";
  for (HttpConnection* c : {&first, &second}) {
    ASSERT_TRUE(c->read_until(changed)) << c->received() << service.log();
    const auto after_change = c->received().find(changed);
    ASSERT_TRUE(c->read_until([&](const std::string& text) {
      return parsed_count(text.substr(after_change), 0) >= 0;
    })) << c->received();
    EXPECT_EQ(parsed_count(c->received().substr(after_change), 0), full + 1) << c->received();
    EXPECT_EQ(parsed_count(c->received(), 0), full);
  }

  // Ctrl+C with both streams open: they are ended and the service exits.
  auto status = service.interrupt(std::chrono::seconds(25));
  ASSERT_TRUE(status) << "no exit within the drain bound\n" << service.log();
  EXPECT_EQ(*status, 0) << service.log();
  for (HttpConnection* c : {&first, &second}) {
    EXPECT_TRUE(c->read_to_close());
    const std::string& all = c->received();
    EXPECT_EQ(all.substr(all.size() - 5), "0\r\n\r\n");
  }
  const std::string log = service.log();
  auto signal_at = log.find("Shutdown signal received, starting graceful shutdown");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_LT(log.find("Listening on http://127.0.0.1:" + std::to_string(service.port())), signal_at);
  EXPECT_TRUE(service.process().out().empty());
}

TEST(HttpCoreEvents, HeadAndIdleConnectionsDoNotHoldTheShutdown) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start()) << service.log();
  HttpReply head = http_request(service.port(), "HEAD", "/api/events");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");

  HttpConnection idle(service.port());  // keep-alive connection between requests
  idle.send_request("GET", "/health");
  EXPECT_EQ(idle.read_reply().status, 200u);
  HttpConnection silent(service.port());  // connected, nothing sent yet
  ASSERT_TRUE(silent.connected());
  // The service takes connections in the order they came: once a later one
  // is answered, the silent one is the service's own and not still queued
  // in the kernel, where the end of listening would reset it.
  EXPECT_EQ(http_request(service.port(), "GET", "/health").status, 200u);

  auto status = service.interrupt(std::chrono::seconds(25));
  ASSERT_TRUE(status) << service.log();
  EXPECT_EQ(*status, 0) << service.log();
  EXPECT_TRUE(idle.read_to_close());
  EXPECT_TRUE(silent.read_to_close());

  // The port is free again at once for the next start.
  ServiceConfig again_config;
  again_config.port = service.port();
  ServiceUnderTest again(again_config);
  ASSERT_TRUE(again.start()) << again.log();
  EXPECT_EQ(http_request(again.port(), "GET", "/health").status, 200u);
}

TEST(HttpCoreEvents, SecondInstanceOnTheSamePortExits1) {
  ServiceUnderTest running;
  ASSERT_TRUE(running.start()) << running.log();
  TempDir other_home;
  const std::string port = std::to_string(running.port());
  auto second = ormelk::testing::run_process(
      {ORMELK_BINARY, "-c", running.config_file().string(), "--port", port},
      ormelk::testing::service_env(other_home.path()));
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("Error: API error: Port " + port + " already in use\n"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("Port " + port +
                            " is already in use — another ormelk instance may be running. Use "
                            "`curl http://127.0.0.1:" +
                            port + "/health` to check."),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Listening on http://"), std::string::npos) << second.err;
  EXPECT_TRUE(second.out.empty());
  // The first one still serves.
  EXPECT_EQ(http_request(running.port(), "GET", "/health").status, 200u);
}
