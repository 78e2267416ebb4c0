// The in-process server over a temporary database under many concurrent
// HTTP/2 read streams: every request is answered while the blocking pool
// stays small, because requests wait for the reader connection as suspended
// tasks rather than as pool threads.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/http/server.hpp"
#include "api/routes/build_router.hpp"
#include "db/database.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/http2_client.hpp"
#include "support/live_server.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

namespace asio = boost::asio;
using testing::Http2Client;

// Measures how many blocking-pool threads the server needs while a thousand reads are in flight.
// SetUp seeds a database and starts a live server whose state reaches that database through its
// session store. The test's client threads queue their requests, meet at a shared start signal,
// then drive their own connections until every stream has closed. Statuses come back through
// futures, and the pool is counted only after all of them are collected.
class ServerDbLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::open_database(dir_ / "dovra.db");
    {
      // The inner scope releases the writer connection before the server is built on the same
      // database.
      db::ConnectionGuard guard = db_->writer->lock();
      for (int i = 0; i < 20; ++i) {
        SQLite::Statement insert(guard.connection(),
                                 "INSERT INTO projects (id, name, folder_path, created_at, "
                                 "updated_at) VALUES (?, 'p', ?, 'x', 'x')");
        insert.bind(1, "p" + std::to_string(i));
        // Folder paths run from /w/p0 to /w/p19, so /w/p7/src in the test lies inside the folder
        // of p7.
        insert.bind(2, "/w/p" + std::to_string(i));
        insert.exec();
      }
    }
    AppState state{dir_ / "config.toml",
                   std::nullopt,
                   runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                   runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                   ormelk::testing::test_ai_queue(),
                   store::SessionStore::db(db_)};
    // Idle pool threads stay long enough to be counted after the load.
    live_.emplace(std::make_shared<const Router>(
                      build_router(std::move(state), HostNames{"127.0.0.1", "testhost"})),
                  ServerLimits{}, runtime::BlockingPool::Options{512, std::chrono::minutes(5)});
    port_ = live_->port();
  }

  // Members are destroyed in reverse order: the server goes before this fixture's database handle,
  // and the directory object goes last.
  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::optional<testing::LiveServer> live_;
  std::uint16_t port_ = 0;
};

// 10 connections of 100 concurrent streams each, all sent at once.
TEST_F(ServerDbLoad, ThousandConcurrentReadStreamsKeepThePoolSmall) {
  constexpr int kConnections = 10;
  constexpr int kStreams = 100;
  const std::vector<std::string> routes = {"/api/projects?limit=5", "/api/projects/p3",
                                           "/api/projects/resolve?path=/w/p7/src",
                                           "/api/sessions?limit=5", "/health"};
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::vector<unsigned>>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      Http2Client client(port_);
      std::vector<std::int32_t> ids;
      for (int s = 0; s < kStreams; ++s) {
        // Connection c starts at route c % 5, so its 100 streams cover each route 20 times, or 200
        // times over all ten connections.
        ids.push_back(client.submit("GET", routes[(c + s) % routes.size()]));
      }
      start.wait();
      client.run_until([&] {
        for (auto id : ids) {
          if (!client.reply(id).closed) return false;
        }
        return true;
      });
      std::vector<unsigned> statuses;
      for (auto id : ids) statuses.push_back(client.reply(id).status);
      return statuses;
    }));
  }
  go.set_value();
  std::size_t answered = 0;
  for (auto& client : clients) {
    // get() blocks until that client finishes and rethrows an exception from its thread, which
    // fails the test.
    for (unsigned status : client.get()) {
      EXPECT_EQ(status, 200u);
      answered += status == 200u;
    }
  }
  EXPECT_EQ(answered, std::size_t{kConnections * kStreams});
  // Threads that went idle during the load still count here, so a brief burst past the bound shows
  // too.
  EXPECT_LT(live_->runtime().blocking_pool().thread_count(), 64u);
}

}  // namespace
}  // namespace ormelk::api
