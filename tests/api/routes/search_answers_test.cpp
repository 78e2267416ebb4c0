// Both message-search routes under concurrent clients on kept-alive HTTP/1.1
// connections while the store is being written: every request is answered
// (200, or 503 at its time budget), and once the clients have gone the
// server holds no connection and no descriptor more than before.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/build_router.hpp"
#include "db/database.hpp"
#include "support/child_groups.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace search_answers_test {

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 250;
// A client gives up on an answer after this long (a bound on a hang, far
// above any answer's time: the search budget is 2 s).
constexpr int kClientLimitSeconds = 20;

constexpr const char* kSession = "s-1";
// Queries that match nothing, a few words, or are refused by the engine.
const char* const kQueries[] = {"zzqxnothing", "build parser", "socket", "\"unbalanced",
                                "session OR storage"};

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// One kept-alive HTTP/1.1 connection that sends a request and reads its
// whole answer (framed by content-length).
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) : port_(port) {}
  ~KeptAlive() { drop(); }

  // The answer's status, or nothing when no whole answer came within the
  // client's limit (the connection is then dropped).
  std::optional<unsigned> ask(const std::string& request) {
    if (fd_ < 0 && !connect_once()) return std::nullopt;
    if (!send_all(request)) {
      drop();
      return std::nullopt;
    }
    std::optional<unsigned> status = read_answer();
    if (!status) drop();
    return status;
  }

 private:
  bool connect_once() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{kClientLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_more() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<unsigned> read_answer() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 18));
    }
    while (buffer_.size() < end + 4 + length) {
      if (!read_more()) return std::nullopt;
    }
    buffer_.erase(0, end + 4 + length);
    if (head.find("\r\nconnection: close") != std::string::npos) drop();
    return static_cast<unsigned>(std::stoul(head.substr(9, 3)));
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string post_search(const char* query) {
  const std::string body = std::string(R"({"query":)") + nlohmann::json(query).dump() + "}";
  return "POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string session_search(const char* query) {
  std::string q;
  for (const char* c = query; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      q += *c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(*c));
      q += escaped;
    }
  }
  return std::string("GET /api/sessions/") + kSession + "/search?q=" + q +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class SearchAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open_database(dir_ / "dovra.db");
    // Two readers, as on a machine of two cores: of the eight searches at a
    // time, four wait for their turn in the readers' queues.
    db_->readers.resize(2);
    {
      db::ConnectionGuard guard = db_->writer->lock();
      guard->exec(
          "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
          "VALUES ('p', 'p', '/w/p', 'x', 'x')");
      guard->exec(
          "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) "
          "VALUES ('s-1', 'p', '/w/p/s-1.jsonl', 'claude_code', 'x', 'x')");
    }
    for (int i = 0; i < 200; ++i) append_message();
    AppState state{dir_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                   ormelk::testing::test_ai_queue(),
                   store::SessionStore::db(db_)};
    live_.emplace(std::make_shared<const Router>(
        build_router(std::move(state), HostNames{"127.0.0.1", "testhost"})));
    port_ = live_->port();
  }

  // One more message of the session, through the writer.
  void append_message() {
    db::ConnectionGuard guard = db_->writer->lock();
    SQLite::Statement insert(guard.connection(),
                             "INSERT INTO session_messages (session_id, sequence_num, role, "
                             "content_preview, search_content, byte_offset, byte_length, "
                             "timestamp) VALUES ('s-1', ?, 'user', 'build parser', ?, ?, 10, "
                             "'2026-01-01T00:00:00+00:00')");
    insert.bind(1, ++sequence_);
    insert.bind(2, "build parser socket stream step " + std::to_string(sequence_));
    insert.bind(3, sequence_ * 10);
    insert.exec();
  }

  // Waits for the server's connections to end after the clients have
  // closed theirs; false when some is still open after a bound far above
  // the time a close takes.
  bool connections_closed() {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (live_->server().open_connections() != 0) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::int64_t sequence_ = 0;
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

struct RouteCase {
  const char* name;
  std::function<std::string(const char*)> request;
};

TEST_F(SearchAnswers, EverySearchOfAStoreBeingWrittenIsAnsweredAndLeavesNothingOpen) {
  const RouteCase routes[] = {{"POST /api/search", post_search},
                              {"GET /api/sessions/:id/search", session_search}};
  for (const RouteCase& route : routes) {
    SCOPED_TRACE(route.name);
    const std::size_t descriptors = open_descriptors();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      while (writing.load()) append_message();
    });
    std::mutex mu;
    std::map<std::string, int> answers;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        KeptAlive connection(port_);
        std::map<std::string, int> mine;
        for (int i = 0; i < kRequestsPerClient; ++i) {
          const char* query = kQueries[(c + i) % std::size(kQueries)];
          const std::optional<unsigned> status = connection.ask(route.request(query));
          ++mine[status ? std::to_string(*status) : "unanswered"];
        }
        std::lock_guard lock(mu);
        for (const auto& [key, n] : mine) answers[key] += n;
      });
    }
    for (std::thread& client : clients) client.join();
    writing = false;
    writer.join();

    std::string tally;
    for (const auto& [key, n] : answers) tally += key + "=" + std::to_string(n) + " ";
    EXPECT_EQ(answers["200"] + answers["503"], kClients * kRequestsPerClient) << tally;
    EXPECT_EQ(answers["unanswered"], 0) << tally;
    EXPECT_TRUE(connections_closed()) << live_->server().open_connections() << " still open";
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

}  // namespace search_answers_test
}  // namespace ormelk::api
