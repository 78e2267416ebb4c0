// The limits of a search on the reader connections: the time budget, the
// shutdown and client signals, the one read transaction, the writer staying
// free while a search reads, and the wait for a reader counting against the
// budget.
#include "db/search_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/blocking.hpp"
#include "runtime/runtime.hpp"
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
  const std::string text = stop_text([&] {
    search_read(*t.db, search_limits(*t.db),
                [](SQLite::Database& c) { return test::scalar(c, kEndless); });
  });
  EXPECT_EQ(text, "Search stopped: it ran longer than its time budget of 5 ms");

  // The limit ended with the search: the same readers run a long statement
  // to its end, limited or not.
  for (const auto& reader : t.db->readers) {
    ConnectionGuard guard = reader->lock();
    EXPECT_EQ(test::scalar(guard.connection(), kLong), 20000);
    EXPECT_FALSE(in_transaction(guard.connection()));
  }
  t.db->search_budget = kSearchBudget;
  EXPECT_EQ(search_read(*t.db, search_limits(*t.db),
                        [](SQLite::Database& c) { return test::scalar(c, kLong); }),
            20000);
}

TEST(SearchLimit, AStoppedStatementIsReportedEvenWhenTheSearchSwallowsIt) {
  test::TempDatabase t;
  t.db->search_budget = 0ms;
  const std::string text = stop_text([&] {
    search_read(*t.db, search_limits(*t.db), [](SQLite::Database& c) {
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
        search_read(*t.db, search_limits(*t.db, client), [&](SQLite::Database& connection) {
          started.set_value();
          return test::scalar(connection, kEndless);
        });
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
  const std::vector<std::int64_t> seen =
      search_read(*t.db, search_limits(*t.db), [&](SQLite::Database& c) {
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
  EXPECT_EQ(search_read(*t.db, search_limits(*t.db), count), 1);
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

// The two ways a search asks for a reader: blocking code waits for its lock
// (search_read), asynchronous code for a turn in its queue
// (run_db_search_blocking).
enum class Way { Blocking, Async };

struct WayCase {
  const char* name;
  Way way;
};
const WayCase kWays[] = {{"blocking", Way::Blocking}, {"async", Way::Async}};

// The value of `sql` read by a search under `limits`, asked for `way`; the
// stop's text when it was stopped. `ran` tells whether it got a reader.
std::string search_by(Way way, const Database& db, const SearchLimits& limits, const char* sql,
                      bool* ran = nullptr) {
  auto body = [sql, ran](Connection& c) {
    if (ran != nullptr) *ran = true;
    return test::scalar(c, sql);
  };
  std::string out;
  const std::string text = stop_text([&] {
    if (way == Way::Blocking) {
      out = std::to_string(search_read(db, limits, body));
    } else {
      runtime::Runtime rt(1);
      out = std::to_string(rt.block_on(run_db_search_blocking(db, limits, body)));
    }
  });
  return text == "not stopped" ? out : text;
}

TEST(SearchLimit, ASearchThatWaitsForAReaderPastItsBudgetIsStoppedWithItsError) {
  for (const WayCase& w : kWays) {
    SCOPED_TRACE(w.name);
    test::TempDatabase t;
    t.db->search_budget = 20ms;
    test::HeldReaders held(*t.db);
    bool ran = false;
    EXPECT_EQ(search_by(w.way, *t.db, search_limits(*t.db), kLong, &ran),
              "Search stopped: it ran longer than its time budget of 20 ms");
    EXPECT_FALSE(ran);
    // The stopped wait took no reader with it.
    held.release();
    t.db->search_budget = std::chrono::hours(1);
    EXPECT_EQ(search_by(w.way, *t.db, search_limits(*t.db), kLong), "20000");
  }
}

TEST(SearchLimit, ASearchThatGetsItsReaderInTimeRunsOnWhatIsLeftOfItsBudget) {
  for (const WayCase& w : kWays) {
    SCOPED_TRACE(w.name);
    test::TempDatabase t;
    t.db->search_budget = std::chrono::hours(1);
    {
      // The readers come free while it waits: it answers.
      test::HeldReaders held(*t.db);
      std::thread freeing([&] {
        std::this_thread::sleep_for(20ms);
        held.release();
      });
      EXPECT_EQ(search_by(w.way, *t.db, search_limits(*t.db), kLong), "20000");
      freeing.join();
    }
    // The budget counts from the limits' start, not from when the reader
    // was taken: a search whose hour went by before it got its reader is
    // stopped at its first look at the limits.
    SearchLimits spent = search_limits(*t.db);
    *spent.start -= std::chrono::hours(1);
    EXPECT_EQ(search_by(w.way, *t.db, spent, kEndless),
              "Search stopped: it ran longer than its time budget of 3600000 ms");
  }
}

TEST(SearchLimit, ShutdownAndAClientThatWentAwayEndTheWaitForAReader) {
  for (const WayCase& w : kWays) {
    for (const bool shutdown : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (shutdown ? ", shutdown" : ", client gone"));
      test::TempDatabase t;
      t.db->search_budget = std::chrono::hours(1);
      test::HeldReaders held(*t.db);
      auto client = std::make_shared<StopSignal>();
      const SearchLimits limits = search_limits(*t.db, client);
      auto waiting =
          std::async(std::launch::async, [&] { return search_by(w.way, *t.db, limits, kLong); });
      std::this_thread::sleep_for(20ms);  // most likely waiting by now; either way it must stop
      if (shutdown) {
        t.db->searches_stopped->stop();
      } else {
        client->stop();
      }
      EXPECT_EQ(waiting.get(), shutdown ? "Search stopped: the service is shutting down"
                                        : "Search stopped: the client went away");
    }
  }
}

// The wait for a turn in a reader's queue ends however it ends: with the
// turn, with the stop of its limits, or with the queue's own failure, also
// when that comes before the watch of the limits has begun.
TEST(SearchLimit, TheWaitForATurnAlwaysEnds) {
  struct TurnCase {
    const char* name;
    bool closed;       // the queue is closed
    bool held;         // its one turn is taken
    bool client_gone;  // the limits are stopped before the wait
    const char* outcome;
  };
  const TurnCase cases[] = {
      {"a free turn", false, false, false, "turn"},
      {"a closed queue", true, true, false, "semaphore closed"},
      {"a closed queue and a client gone", true, true, true, "semaphore closed"},
      {"a taken turn and a client gone", false, true, true, "Search stopped: the client went away"},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDatabase t;
    t.db->search_budget = std::chrono::hours(1);
    runtime::AsyncSemaphore queue(1);
    std::optional<runtime::AsyncSemaphore::Permit> held;
    if (c.held) held = queue.try_acquire();
    if (c.closed) queue.close();
    auto client = std::make_shared<StopSignal>();
    if (c.client_gone) client->stop();
    boost::asio::io_context ctx;
    std::optional<std::string> outcome;
    boost::asio::co_spawn(ctx, detail::search_turn(queue, search_limits(*t.db, client)),
                          [&](std::exception_ptr error, runtime::AsyncSemaphore::Permit turn) {
                            outcome = turn ? "turn" : "none";
                            if (!error) return;
                            try {
                              std::rethrow_exception(error);
                            } catch (const base::ServiceError& e) {
                              outcome = e.detail();
                            } catch (const std::exception& e) {
                              outcome = e.what();
                            }
                          });
    // Returns once nothing is left to do: a wait whose completion was lost
    // leaves the outcome unset (or throws the lost cancellation out of run()).
    ctx.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
  }
}

}  // namespace search_limit_test
}  // namespace ormelk::db
