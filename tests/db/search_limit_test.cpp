// The limits of a search on the reader connections: the time budget, the
// shutdown and client signals, the one read transaction, and the writer
// staying free while a search reads.
#include "db/search_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "test_db.hpp"

namespace ormelk::db {
namespace search_limit_test {

using namespace std::chrono_literals;

// Never ends on its own.
constexpr const char* kEndless =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";
// Some hundred thousand steps of the virtual machine.
constexpr const char* kLong =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "SELECT count(*) FROM n";

std::string stop_text(const std::function<void()>& search) {
  try {
    search();
  } catch (const base::ServiceError& error) {
    EXPECT_TRUE(is_search_stop(error)) << error.detail();
    return error.detail();
  }
  return "not stopped";
}

TEST(SearchLimit, AStatementOverItsBudgetIsStoppedWithItsError) {
  test::TempDatabase t;
  t.db->search_budget = 5ms;
  const std::string text = stop_text(
      [&] { search_read(*t.db, [](SQLite::Database& c) { return test::scalar(c, kEndless); }); });
  EXPECT_EQ(text, "Search stopped: it ran longer than its time budget of 5 ms");

  // The limit ended with the search: the same readers run a long statement
  // to its end, limited or not.
  for (const auto& reader : t.db->readers) {
    ConnectionGuard guard = reader->lock();
    EXPECT_EQ(test::scalar(guard.connection(), kLong), 20000);
    EXPECT_FALSE(in_transaction(guard.connection()));
  }
  t.db->search_budget = kSearchBudget;
  EXPECT_EQ(search_read(*t.db, [](SQLite::Database& c) { return test::scalar(c, kLong); }), 20000);
}

TEST(SearchLimit, AStoppedStatementIsReportedEvenWhenTheSearchSwallowsIt) {
  test::TempDatabase t;
  t.db->search_budget = 0ms;
  const std::string text = stop_text([&] {
    search_read(*t.db, [](SQLite::Database& c) {
      try {
        return test::scalar(c, kEndless);
      } catch (const SQLite::Exception&) {
        return std::int64_t{0};  // read as "no rows", as a rejected match would be
      }
    });
  });
  EXPECT_EQ(text, "Search stopped: it ran longer than its time budget of 0 ms");
}

// A search that runs until a signal stops it, from another thread.
TEST(SearchLimit, ShutdownAndAClientThatWentAwayStopARunningSearch) {
  struct Case {
    const char* name;
    bool shutdown;
    std::string text;
  };
  const Case cases[] = {
      {"shutdown", true, "Search stopped: the service is shutting down"},
      {"client gone", false, "Search stopped: the client went away"},
  };
  for (const Case& c : cases) {
    test::TempDatabase t;
    t.db->search_budget = std::chrono::hours(1);
    auto client = std::make_shared<StopSignal>();
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
      return stop_text([&] {
        search_read(
            *t.db,
            [&](SQLite::Database& connection) {
              started.set_value();
              return test::scalar(connection, kEndless);
            },
            client);
      });
    });
    started.get_future().wait();
    if (c.shutdown) {
      t.db->searches_stopped->stop();
    } else {
      client->stop();
    }
    EXPECT_EQ(running.get(), c.text) << c.name;
  }
}

TEST(SearchLimit, OneSearchSeesOneSnapshotAndNeverHoldsTheWriter) {
  test::TempDatabase t;
  const auto count = [](SQLite::Database& c) {
    return test::scalar(c, "SELECT count(*) FROM projects");
  };
  const std::vector<std::int64_t> seen = search_read(*t.db, [&](SQLite::Database& c) {
    std::vector<std::int64_t> out{count(c)};
    // A write while the search reads: it goes through at once, on another
    // thread (the writer is free), and the search's next statement still
    // sees the rows of its first.
    std::thread writer([&] {
      ConnectionGuard guard = lock_connection(*t.db);
      guard->exec(
          "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
          "VALUES ('w', 'w', '/w', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    });
    writer.join();
    out.push_back(count(c));
    return out;
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(search_read(*t.db, count), 1);
}

TEST(SearchLimit, BlockingSearchesSpreadOverTheReaders) {
  test::TempDatabase t;
  ASSERT_GE(t.db->readers.size(), 2u);
  ConnectionGuard first = lock_reader(*t.db);
  // Another thread, while the first reader is held, gets another one.
  auto second = std::async(std::launch::async, [&] { return &lock_reader(*t.db).connection(); });
  EXPECT_NE(&first.connection(), second.get());
  EXPECT_NE(&first.connection(), &t.db->writer->lock().connection());
}

}  // namespace search_limit_test
}  // namespace ormelk::db
