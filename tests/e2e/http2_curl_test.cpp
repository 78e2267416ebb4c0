// The built service over HTTP/2 with prior knowledge: curl gets the same
// answers as over HTTP/1.1, the event stream carries a heartbeat and session
// events, streams of one connection are served side by side, and Ctrl+C with
// open HTTP/2 event streams ends them and exits within the bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_session.hpp"
#include "support/http2_client.hpp"
#include "support/http_core_service.hpp"

namespace fs = std::filesystem;

namespace {

using ormelk::testing::ChildProcess;
using ormelk::testing::Http2Client;
using ormelk::testing::read_file;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

using ormelk::testing::e2e::fixture_transcript;
using ormelk::testing::e2e::kProject;
using ormelk::testing::e2e::kSession;
// Talks to the service through the curl program and through an HTTP/2 client inside the test.
// Http2Curl::curl() makes one request per process, lets curl write head and body to scratch files
// and turns them into a CurlReply, so one case can be sent over both protocols and compared. The
// upload test runs curl by itself because it needs curl's own count of the bytes sent. The event
// test needs streams that stay open, so it polls the output of a curl child and keeps a second
// stream on the in-process client.
constexpr const char* kHeartbeat =
    "event: heartbeat\ndata: {\"type\":\"heartbeat\",\"timestamp\":\"";
// The largest request body the service takes, 2 * 1024 * 1024 bytes. The cases below send exactly
// this much and one byte more.
constexpr std::size_t kBodyLimit = 2097152;

// curl from PATH (the child-process helper takes absolute paths only).
std::string curl_binary() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / "curl";
    // An empty PATH entry is passed over, since joining it would give the bare relative name
    // "curl".
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/curl";
}

// The defaults mark a reply that was never filled in: when curl writes no head, status stays 0 and
// protocol stays empty.
struct CurlReply {
  int exit = -1;
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"

  // The comparison is exact, so callers ask in lower case. A missing header gives nullopt, and two
  // replies that both lack it therefore compare as equal.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// The last header block of a `curl -D` dump (interim answers come first).
void parse_head(const std::string& dump, CurlReply& reply) {
  std::string block;
  std::size_t at = 0;
  // Each block ends in an empty line and a later one replaces the one before. A dump with "100
  // Continue" followed by "200 OK" leaves the 200 block.
  while (at < dump.size()) {
    auto end = dump.find("\r\n\r\n", at);
    std::string part = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!part.empty()) block = part;
    if (end == std::string::npos) break;
    at = end + 4;
  }
  std::istringstream lines(block);
  std::string line;
  std::getline(lines, line);
  auto space = line.find(' ');
  reply.protocol = line.substr(0, space);
  // Takes the three characters after the first space: "HTTP/2 200" gives 200. A reason phrase or a
  // trailing carriage return is thus left out, and a line without a space keeps status 0.
  if (space != std::string::npos) reply.status = std::stoul(line.substr(space + 1, 3));
  while (std::getline(lines, line)) {
    // getline splits at the line feed only; the carriage return would otherwise end up in the
    // header's value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // HTTP/2 sends header names in lower case while HTTP/1.1 allows any case, so both are brought
    // to one form before they are compared.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    // For a value of spaces only, find_first_not_of gives npos and the erase empties the string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(name, value);
  }
}

// Each test gets a new fixture object and so its own scratch folder for the files curl reads and
// writes.
class Http2Curl : public ::testing::Test {
 protected:
  CurlReply curl(bool http2, std::uint16_t port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers, const std::optional<std::string>& body) {
    const fs::path head = scratch_.path() / "head";
    const fs::path out = scratch_.path() / "out";
    const fs::path upload = scratch_.path() / "upload";
    // The file names are the same for each call. Without the removal, a curl that fails early
    // would leave the previous reply to be read as this one.
    fs::remove(head);
    fs::remove(out);
    // Prior knowledge makes curl speak HTTP/2 from the first byte on a plain connection, without
    // an upgrade request. The time limit keeps a silent service from hanging the test.
    std::vector<std::string> argv{
        curl_binary(), "-sS", http2 ? "--http2-prior-knowledge" : "--http1.1",
        "--max-time",  "60",  "-D",
        head.string(), "-o",  out.string()};
    // With "-X HEAD" curl would still wait for the body that content-length announces; "-I" tells
    // it that none comes.
    if (method == "HEAD") {
      argv.push_back("-I");
    } else {
      argv.insert(argv.end(), {"-X", method});
    }
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    // The body goes through a file because a 2 MiB argument can exceed the system's limit, and
    // --data-binary sends it unchanged, newlines included.
    if (body) {
      write_file(upload, *body);
      argv.insert(argv.end(), {"--data-binary", "@" + upload.string()});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    auto result = ormelk::testing::run_process(argv);
    CurlReply reply;
    reply.exit = result.status;
    if (fs::exists(head)) parse_head(read_file(head), reply);
    // With -I curl writes the head to the output too; a HEAD answer has no body.
    if (fs::exists(out) && method != "HEAD") reply.body = read_file(out);
    return reply;
  }

  TempDir scratch_;
};

// Two services run side by side: the one with a key shows where the key is asked for, and the one
// without shows the Host and Origin handling by itself.
TEST_F(Http2Curl, SameAnswersOverBothProtocols) {
  ServiceConfig keyed_config;
  keyed_config.server_lines = {"api_key = \"k3y\""};
  ServiceUnderTest keyed(keyed_config);
  ServiceUnderTest open;
  ASSERT_TRUE(keyed.start()) << keyed.log();
  ASSERT_TRUE(open.start()) << open.log();

  const std::string bearer = "Authorization: Bearer k3y";
  const std::string json = "Content-Type: application/json";
  // "{}" and 2097150 spaces make exactly 2097152 bytes. Trailing blanks keep it valid JSON, so the
  // single extra space in the 413 case changes nothing but the size.
  const std::string exact = "{}" + std::string(kBodyLimit - 2, ' ');
  struct Case {
    ServiceUnderTest* service;
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    unsigned status;
  };
  // Without a key, /health answers and an unknown path gives 404, while a known configuration
  // route gives 401. A foreign Host is refused with 403, but a foreign Origin still gets 200.
  const std::vector<Case> cases = {
      {&keyed, "GET", "/health", {}, std::nullopt, 200},
      {&keyed, "HEAD", "/health", {}, std::nullopt, 200},
      {&keyed, "GET", "/api/nothing", {}, std::nullopt, 404},
      {&keyed, "GET", "/api/config", {}, std::nullopt, 401},
      {&keyed, "GET", "/api/config", {"Authorization: Bearer nope"}, std::nullopt, 401},
      {&keyed, "DELETE", "/api/config", {bearer}, std::nullopt, 405},
      {&keyed, "GET", "/api/config", {bearer}, std::nullopt, 200},
      {&keyed, "GET", "/api/config/ai", {bearer, "Origin: https://example.com"}, std::nullopt, 200},
      {&keyed, "POST", "/api/config/watch", {bearer, "Content-Type: text/plain"}, "{}", 415},
      {&keyed, "PUT", "/api/config/ai", {bearer, json}, "{\"provider\":", 400},
      {&keyed, "PUT", "/api/config/ai", {bearer, json}, exact, 200},
      {&keyed, "PUT", "/api/config/ai", {bearer, json}, exact + " ", 413},
      {&open, "GET", "/health", {"Host: attacker.example"}, std::nullopt, 403},
      {&open, "OPTIONS", "/api/config", {"Origin: http://localhost:5173"}, std::nullopt, 200},
      {&open, "GET", "/api/config/watch", {"Origin: https://evil.example"}, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + (c.headers.empty() ? "" : c.headers.back()));
    // Both requests go to the same process, one after the other, so a case must not change what
    // the second one sees. The accepted PUT fits because its empty object sets no field.
    CurlReply h1 = curl(false, c.service->port(), c.method, c.path, c.headers, c.body);
    CurlReply h2 = curl(true, c.service->port(), c.method, c.path, c.headers, c.body);
    ASSERT_EQ(h1.exit, 0);
    ASSERT_EQ(h2.exit, 0);
    EXPECT_EQ(h1.protocol, "HTTP/1.1");
    // Without this check a curl that fell back to HTTP/1.1 would pass the comparisons below.
    EXPECT_EQ(h2.protocol, "HTTP/2");
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(h2.body, h1.body);
    for (const char* name :
         {"content-type", "content-length", "allow", "vary", "access-control-allow-origin",
          "access-control-allow-methods", "access-control-allow-headers"}) {
      EXPECT_EQ(h2.header(name), h1.header(name)) << name;
    }
  }
  // The key was sent in many of the requests above and stands in the configuration; neither use
  // may reach the log.
  EXPECT_EQ(keyed.log().find("k3y"), std::string::npos);
}

// A wrong key over HTTP/2 is refused from the request's HEADERS: of a large
// upload no more than twice a body's limit is taken (and dropped) before the
// stream is reset.
TEST_F(Http2Curl, WrongKeyUploadIsRefusedBeforeItsBody) {
  ServiceConfig config;
  config.server_lines = {"api_key = \"k3y\""};
  ServiceUnderTest service(config);
  ASSERT_TRUE(service.start()) << service.log();
  const fs::path upload = scratch_.path() / "large";
  constexpr std::size_t kLarge = 50 * 1024 * 1024;
  write_file(upload, std::string(kLarge, ' '));
  // Runs curl directly because curl() above does not return standard output. With the reply's body
  // sent to /dev/null, that output holds just the status and the number of bytes uploaded.
  auto result = ormelk::testing::run_process(
      {curl_binary(), "-sS", "--http2-prior-knowledge", "--max-time", "60", "-o", "/dev/null", "-w",
       "%{http_code} %{size_upload}", "-H", "Authorization: Bearer nope", "-H",
       "Content-Type: application/json", "--data-binary", "@" + upload.string(),
       "http://127.0.0.1:" + std::to_string(service.port()) + "/api/config/watch"});
  std::istringstream out(result.out);
  unsigned status = 0;
  std::size_t sent = 0;
  out >> status >> sent;
  // A tenth of 50 MiB is 5242880 bytes. Twice the body limit is 4194304, which leaves 1 MiB of
  // room for what curl counts beyond it.
  EXPECT_LT(sent, kLarge / 10) << result.out << result.err;
}

// Polls the child's standard output until it holds `text`.
bool wait_for_out(ChildProcess& child, const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches the whole output each time, so a text that arrived in two pieces is still found.
    if (child.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Http2Curl, EventStreamsOverHttp2UntilInterrupt) {
  ServiceConfig config;
  config.storage = "db";
  config.tail = "[[watch]]\npath = \"~/projects\"\nparser = \"claude_code\"\nenabled = true\n";
  ServiceUnderTest service(config);
  const fs::path folder = service.home() / "projects" / kProject;
  // The watched folder has to be there before the service starts and sets up its watcher.
  fs::create_directories(folder);
  ASSERT_TRUE(service.start()) << service.log();
  // An answering port does not mean that the watcher runs yet, and a transcript written too early
  // might bring no event.
  ASSERT_TRUE(service.process().wait_for_stderr("File watcher started")) << service.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port());

  // "-N" stops curl from buffering its output, so events can be seen as they arrive. The time
  // limit ends the child if the stream is never closed.
  ChildProcess stream({curl_binary(), "-sS", "-N", "--http2-prior-knowledge", "--max-time", "90",
                       base + "/api/events"});
  // The expected text stops just before the timestamp's value, so it matches at any time. Seeing
  // it also shows that this stream is connected before the transcript is written.
  ASSERT_TRUE(wait_for_out(stream, kHeartbeat)) << stream.out() << stream.err();

  // Our own client: an event stream and, beside it, a request on the same
  // connection that is answered while the stream stays open.
  Http2Client client(service.port());
  std::int32_t events = client.submit("GET", "/api/events");
  ASSERT_TRUE(client.run_until(
      [&] { return client.reply(events).body.find(kHeartbeat) != std::string::npos; }));
  const auto& health = client.finish(client.submit("GET", "/health"));
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find("\"storage\":\"db\""), std::string::npos) << health.body;
  // The health answer is complete while the event stream is still open, so the one did not have to
  // wait for the other.
  EXPECT_FALSE(client.reply(events).closed);

  // A transcript in the watched folder: its session events reach both streams.
  write_file(folder / (std::string(kSession) + ".jsonl"), read_file(fixture_transcript()));
  // Ends before the number of messages, so the check does not depend on that count.
  const std::string parsed =
      std::string("event: session:parsed\ndata: {\"type\":\"session_parsed\",\"session_id\":\"") +
      kSession + "\",\"message_count\":";
  EXPECT_TRUE(wait_for_out(stream, parsed)) << stream.out() << service.log();
  EXPECT_TRUE(client.run_until([&] {
    return client.reply(events).body.find(parsed) != std::string::npos;
  })) << client.reply(events).body;

  // Ctrl+C with both HTTP/2 event streams open: GOAWAY, the streams end
  // cleanly and the service exits within the drain bound.
  auto status = service.interrupt(std::chrono::seconds(25));
  // An empty result means that the service is still running; the check must come before the value
  // is read.
  ASSERT_TRUE(status) << "no exit within the drain bound\n" << service.log();
  EXPECT_EQ(*status, 0) << service.log();
  auto curl_status = stream.wait(std::chrono::seconds(10));
  ASSERT_TRUE(curl_status);
  // curl gives 28 when its time limit ends a transfer, so 0 shows that the service closed the
  // stream properly.
  EXPECT_EQ(*curl_status, 0) << stream.err();
  // The service has already exited, but its last frames may still wait in the socket. Read until
  // the connection closes before looking at the client's state.
  client.run_until([&] { return client.peer_closed(); }, std::chrono::seconds(10));
  EXPECT_TRUE(client.goaway_received());
  EXPECT_TRUE(client.reply(events).closed);
  // Code 0 is NO_ERROR in HTTP/2: the stream was not ended by an error.
  EXPECT_EQ(client.reply(events).reset_code, 0u);
  EXPECT_NE(service.log().find("Shutdown signal received, starting graceful shutdown"),
            std::string::npos);
  // The log goes to standard error, and standard output has to stay empty for the whole run.
  EXPECT_TRUE(service.process().out().empty());
}

}  // namespace
