// The server in-process on 127.0.0.1 with an ephemeral port, driven over
// plain sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <future>

#include "api/server.hpp"
#include "config/file.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;

// A client connection speaking raw HTTP/1.1.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT, so the failure is recorded and the test goes on; later
    // reads then find nothing.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    // A silent server makes recv fail after ten seconds, so a missing answer ends as a failed
    // check and not as a hang.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return; without it SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until `needle` has arrived (or the peer closed); gives all so far.
  std::string read_until(const std::string& needle) {
    // Searches everything received since the connection opened, so text that arrived earlier is
    // found without another read. The result may run past the needle, or lack it after a close or
    // timeout, so callers check it themselves.
    while (received_.find(needle) == std::string::npos) {
      if (!read_some()) break;
    }
    return received_;
  }
  // Returns after the peer closes or after ten seconds of silence, so the request should ask for
  // the connection to be closed. Bytes from earlier reads are included.
  std::string read_all() {
    while (read_some()) {
    }
    return received_;
  }
  // False covers a closed connection, an error and the receive timeout alike.
  bool read_some() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
  // Matches a whole header line, with name, value and case exactly as given. The line breaks on
  // both sides keep a longer value from matching.
  bool has(const std::string& header_line) const {
    return head.find("\r\n" + header_line + "\r\n") != std::string::npos;
  }
};

Reply parse_reply(const std::string& raw) {
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // Keeps the line break after the last header, which has() needs to find that one too.
  reply.head = raw.substr(0, end + 2);
  reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. An answer too short to
  // hold one leaves the status at 0.
  if (raw.size() > 12) reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return reply;
}

// Runs a real server for each test on its own port, config file and channels. A test calls start()
// first, since request() needs port_. The channels are members so that a test can send events into
// the running server.
class ServerTest : public ::testing::Test {
 protected:
  // The file is written before the server starts because the configuration routes read and edit
  // it. Passing a key turns on the authorization checks.
  void start(std::optional<std::string> api_key = std::nullopt) {
    config_path_ = dir_ / "config.toml";
    config::save_config(config_path_, config::default_config());
    AppState state{config_path_,      api_key, app_events_, ai_events_,
                   ai::AiTaskQueue{}, nullptr, nullptr,     config::StorageBackend::Ephemeral};
    router_ = std::make_shared<const Router>(
        build_router(std::move(state), HostNames{"127.0.0.1", "testhost"}));
    server_ = std::make_shared<HttpServer>(runtime_.executor(), router_);
    // Port 0 lets the system choose a free port, so tests can run side by side. The number is
    // known only after listen().
    server_->listen({asio::ip::make_address("127.0.0.1"), 0});
    port_ = server_->local_endpoint().port();
    // Shared with the completion handler, which runs after start() has returned. It is fulfilled
    // even if serve() ended with an exception, so served_ says that serving is over, not that it
    // went well.
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    asio::co_spawn(runtime_.executor(), server_->serve(),
                   [done](std::exception_ptr) { done->set_value(); });
  }

  void TearDown() override {
    // Tests that shut the server down themselves reset server_, which skips this. The wait lets
    // the serve coroutine finish before the members it uses are destroyed.
    if (server_) {
      server_->shutdown();
      served_.wait();
    }
  }

  // One connection per request. "Connection: close" is what lets read_all() return at once instead
  // of at the timeout. Each line in extra must end with its own line break.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    Client client(port_);
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    // POST and PUT state a length even for an empty body.
    if (!body.empty() || method == "POST" || method == "PUT") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n" + body;
    client.send(text);
    return parse_reply(client.read_all());
  }
  Reply json(const std::string& method, const std::string& target, const std::string& body) {
    return request(method, target, body, "Content-Type: application/json\r\n");
  }

  // Declared first and so destroyed last, after the server, router and channels that use its
  // executor.
  runtime::Runtime runtime_{2};
  testing::TempDir dir_;
  std::filesystem::path config_path_;
  AppEventSender app_events_ = runtime::make_broadcast<SharedAppEvent>(kEventChannelCapacity);
  AiEventSender ai_events_ = runtime::make_broadcast<SharedAiEvent>(kEventChannelCapacity);
  std::shared_ptr<const Router> router_;
  std::shared_ptr<HttpServer> server_;
  std::future<void> served_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, AnswersHealthUnknownPathsAndWrongMethods) {
  start();
  Reply health = request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok","storage":"ephemeral","version":"0.3.0"})");
  EXPECT_TRUE(health.has("content-type: application/json"));

  Reply head = request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // 55 is the length of the health body above: HEAD announces what GET would send, without sending
  // it. Both spellings are tried because has() compares case.
  EXPECT_TRUE(head.has("content-length: 55") || head.has("Content-Length: 55")) << head.head;

  // "/api/config/" is among them: a trailing slash makes it a different, unknown path.
  for (std::string path : {"/api", "/api/", "/api/nothing", "/api/config/", "/nope"}) {
    Reply missing = request("GET", path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_TRUE(missing.body.empty()) << path;
    EXPECT_TRUE(missing.has("vary: " + std::string(kCorsVary))) << path;
  }

  Reply wrong = request("DELETE", "/api/config");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_TRUE(wrong.has("allow: GET,HEAD,PUT"));

  Reply preflight = request("OPTIONS", "/api/config", "", "Origin: http://localhost:5173\r\n");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.has("access-control-allow-origin: http://localhost:5173"));
  EXPECT_TRUE(preflight.has("access-control-allow-methods: *"));

  Client rebinding(port_);
  rebinding.send("GET /health HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n");
  Reply refused = parse_reply(rebinding.read_all());
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Host not allowed"})");

  // The index must be unsigned, so -1 fails while the path is parsed and never reaches the watch
  // list. The answer is plain text, not JSON.
  Reply bad_index = request("DELETE", "/api/config/watch/-1");
  EXPECT_EQ(bad_index.status, 400u);
  EXPECT_EQ(bad_index.body, "Invalid URL: Cannot parse `-1` to a `u64`");
}

TEST_F(ServerTest, ApiKeyGuardsOnlyKnownApiPaths) {
  start(std::string("k3y"));
  const std::string bearer = "Authorization: Bearer k3y\r\n";
  EXPECT_EQ(request("GET", "/health").status, 200u);
  // Without a key an unknown path is 404, but a known path with a wrong method is 401 below and
  // becomes 405 only once the key is sent: path first, then key, then method.
  EXPECT_EQ(request("GET", "/api/nothing").status, 404u);
  Reply missing = request("GET", "/api/config");
  EXPECT_EQ(missing.status, 401u);
  EXPECT_EQ(missing.body, R"({"error":"API key required. Set Authorization: Bearer <api_key>"})");
  EXPECT_EQ(request("GET", "/api/events").status, 401u);
  EXPECT_EQ(request("DELETE", "/api/config").status, 401u);
  EXPECT_EQ(request("DELETE", "/api/config", "", bearer).status, 405u);
  Reply wrong = request("GET", "/api/config", "", "Authorization: Bearer nope\r\n");
  EXPECT_EQ(wrong.body, R"({"error":"Invalid API key"})");
  Reply allowed = request("GET", "/api/config/ai", "", bearer + "Host: anything.example\r\n");
  EXPECT_EQ(allowed.status, 200u);
  // Browsers send no credentials with a preflight, so it must pass without the key. With a key set
  // any origin is allowed, where the server without one echoed the localhost origin.
  Reply preflight = request("OPTIONS", "/api/config", "", "Origin: https://example.com\r\n");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_TRUE(preflight.has("access-control-allow-origin: *"));
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  start();
  // Two bytes of JSON padded with spaces to exactly the limit. JSON allows trailing white space,
  // so 200 shows that the whole body was accepted, and one more space tips it over.
  std::string exact = "{}" + std::string(kMaxBodyBytes - 2, ' ');
  EXPECT_EQ(json("PUT", "/api/config/ai", exact).status, 200u);
  Reply over = json("PUT", "/api/config/ai", exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(ServerTest, ConfigurationRoutesEditTheFile) {
  start();
  Reply added = json("POST", "/api/config/watch", R"({"path":"/code/a"})");
  EXPECT_EQ(added.status, 201u);
  EXPECT_EQ(
      added.body,
      R"({"watch_paths":[{"enabled":true,"index":0,"parser":"claude_code","path":"/code/a"}]})");
  // Doubled and trailing slashes are removed before comparing, so this is /code/a again.
  EXPECT_EQ(json("POST", "/api/config/watch", R"({"path":"/code//a/"})").status, 409u);
  // The array form gives path, parser and enabled in that order and must be complete: the single
  // element below is 422, although an object with only a path gets defaults.
  EXPECT_EQ(json("POST", "/api/config/watch", R"(["/code/b","other",false])").status, 201u);
  EXPECT_EQ(json("POST", "/api/config/watch", R"(["/code/c"])").status, 422u);
  // Sent with request(), which adds no content type, so it is refused for that and not for its
  // body.
  EXPECT_EQ(request("POST", "/api/config/watch", R"({"path":"/x"})").status, 415u);

  Reply ai =
      json("PUT", "/api/config/ai", R"({"provider":"claude_code","title_generation":false})");
  EXPECT_EQ(ai.status, 200u);
  EXPECT_EQ(ai.body,
            R"({"provider":"claude_code","title_generation":false,"marker_detection":true,)"
            R"("memory_extraction":true,"skills_discovery":true})");
  // The empty provider clears the setting, seen as null further down. The server part is accepted
  // but changes nothing: the port read back is still 19420.
  EXPECT_EQ(json("PUT", "/api/config", R"({"ai":{"provider":""},"server":{"port":1}})").body,
            R"({"success":true})");
  EXPECT_EQ(json("PUT", "/api/config/ai", R"({"provider":"a","provider":"b"})").status, 422u);

  // The list is /code/a, /code/b. Removing index 0 moves /code/b there, so index 1 no longer
  // exists.
  EXPECT_EQ(request("DELETE", "/api/config/watch/0").status, 204u);
  EXPECT_EQ(request("DELETE", "/api/config/watch/1").status, 404u);

  Reply view = request("GET", "/api/config");
  EXPECT_EQ(view.status, 200u);
  // ordered_json keeps the keys as they were sent, so the dumps below check their order too.
  auto body = nlohmann::ordered_json::parse(view.body);
  EXPECT_EQ(body["watch"].dump(),
            R"([{"index":0,"path":"/code/b","parser":"other","enabled":false}])");
  EXPECT_EQ(body["ai"]["provider"], nullptr);
  EXPECT_EQ(body["ai"]["title_generation"], false);
  EXPECT_EQ(body["server"].dump(), R"({"host":"127.0.0.1","port":19420,"has_api_key":false})");
  EXPECT_EQ(body["meta"]["file_path"], config_path_.string());

  ::setenv("DOVRA_CONFIG_READONLY", "true", 1);
  Reply locked = json("POST", "/api/config/watch", R"({"path":"/code/z"})");
  // Malformed JSON is 400 even while the configuration is locked: the body is parsed before the
  // read-only check.
  Reply malformed = json("POST", "/api/config/watch", R"({"path":)");
  ::unsetenv("DOVRA_CONFIG_READONLY");
  EXPECT_EQ(locked.status, 403u);
  EXPECT_EQ(locked.body,
            R"x({"error":"Configuration is read-only (DOVRA_CONFIG_READONLY=true)"})x");
  EXPECT_EQ(malformed.status, 400u);

  // The route reads the file on each request, so a removed file shows at once and is not replaced
  // by defaults.
  std::filesystem::remove(config_path_);
  Reply gone = request("GET", "/api/config/watch");
  EXPECT_EQ(gone.status, 500u);
  EXPECT_NE(gone.body.find("Configuration error: Configuration file not found: "),
            std::string::npos);
}

// Each addition reads, changes and rewrites the same file. If two of them overlapped, both could
// answer 201 while one entry was lost, so the file is counted as well as the statuses.
TEST_F(ServerTest, ParallelAdditionsKeepEveryEntry) {
  start();
  std::vector<std::future<unsigned>> posts;
  for (int i = 0; i < 8; ++i) {
    posts.push_back(std::async(std::launch::async, [this, i] {
      return json("POST", "/api/config/watch", R"({"path":"/p/)" + std::to_string(i) + "\"}")
          .status;
    }));
  }
  // get() waits for each request, so the file is loaded only after the last write.
  for (auto& post : posts) EXPECT_EQ(post.get(), 201u);
  EXPECT_EQ(config::load_config(config_path_).watch.size(), 8u);
}

TEST_F(ServerTest, EventStreamSendsHeartbeatAndEventsToEveryClientUntilShutdown) {
  start();
  Client first(port_);
  Client second(port_);
  for (Client* c : {&first, &second}) {
    c->send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string start = c->read_until("event: heartbeat\n");
    EXPECT_NE(start.find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(start.find("cache-control: no-cache"), std::string::npos);
  }
  // Both subscriptions exist once the heartbeat arrived.
  EXPECT_EQ(app_events_.receiver_count(), 2u);
  // This one must be dropped. It goes out before SessionParsed on the same channel, so once that
  // has arrived, the absence of "session:new" means it was filtered and not just late.
  app_events_.send(share_app_event(SessionNew{"watch_x", "/f", "f"}));
  app_events_.send(share_app_event(SessionParsed{"s1", 3}));
  ai_events_.send(share_ai_event(TitleStart{"s1"}));
  const std::string parsed =
      "event: session:parsed\ndata: {\"type\":\"session_parsed\",\"session_id\":\"s1\","
      "\"message_count\":3}\n\n";
  for (Client* c : {&first, &second}) {
    std::string seen = c->read_until("ai_title_start");
    EXPECT_NE(seen.find(parsed), std::string::npos);
    EXPECT_EQ(seen.find("session:new"), std::string::npos);
  }
  server_->shutdown();
  served_.wait();
  // Keeps TearDown from shutting the server down a second time.
  server_.reset();
  // The streams were ended: the chunked body is closed and the socket too.
  EXPECT_NE(first.read_all().find("0\r\n\r\n"), std::string::npos);
  // Ended streams must give up their subscriptions, or the channel would go on counting clients
  // that have left.
  EXPECT_EQ(app_events_.receiver_count(), 0u);
}

// HTTP/1.0 knows no chunked framing: its event stream is the plain bytes,
// ended by closing the connection; HTTP/1.1 gets chunks and the last chunk.
TEST_F(ServerTest, EventStreamFramingFollowsTheRequestVersion) {
  start();
  struct Case {
    const char* version;
    bool chunked;
  };
  const Case cases[] = {{"HTTP/1.0", false}, {"HTTP/1.1", true}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Held by pointer because Client closes its socket in the destructor: growing a vector of
    // plain clients would copy them and close sockets still in use.
    auto& client = clients.emplace_back(std::make_unique<Client>(port_));
    client->send(std::string("GET /api/events ") + c.version + "\r\nHost: localhost\r\n\r\n");
    Reply head = parse_reply(client->read_until("event: heartbeat\n"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.head.find("chunked") != std::string::npos, c.chunked) << head.head;
    // The stream has no known length, so neither version may announce one.
    EXPECT_EQ(head.head.find("Content-Length"), std::string::npos) << head.head;
    // The plain body starts with the event itself, while a chunked one starts with the line giving
    // the chunk size.
    EXPECT_EQ(head.body.rfind("event: heartbeat\n", 0) == 0, !c.chunked) << head.body;
  }
  server_->shutdown();
  served_.wait();
  server_.reset();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].version);
    // read_all() returns once the server has closed the connection.
    const std::string all = clients[i]->read_all();
    EXPECT_EQ(all.find("\r\n0\r\n\r\n") != std::string::npos, cases[i].chunked) << all;
  }
}

}  // namespace
}  // namespace ormelk::api
