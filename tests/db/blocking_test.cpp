/*
 * Runs database jobs from coroutines and checks what comes back, which connection a job gets and
 * when; the later tests cover the stored identity of an instance. A test starts a coroutine with
 * block_on or co_spawn, the coroutine hands a job to the writer or to a reader, and the job's
 * value or exception returns through co_await. To make a connection busy, a job blocks inside it
 * on a future or a gate that the test controls. Such a test has to release the blocked job before
 * it collects the results of those queued behind it, or it would wait forever.
 */
#include "db/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/error.hpp"
#include "db/instance_async.hpp"
#include "runtime/runtime.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

namespace asio = boost::asio;
using test::scalar;
using test::TempDatabase;

// The coroutine takes the shared_ptr by value, so its frame keeps the database alive while it is
// suspended.
asio::awaitable<std::int64_t> count_projects(std::shared_ptr<Database> db) {
  co_return co_await run_db_read_blocking(
      *db, [](SQLite::Database& c) { return scalar(c, "SELECT COUNT(*) FROM projects"); });
}

asio::awaitable<void> insert_then_throw(std::shared_ptr<Database> db) {
  co_await run_db_blocking(*db, [](SQLite::Database& c) {
    // The transaction is left open on purpose: the job throws before any COMMIT, so ending it is
    // up to run_db_blocking.
    c.exec("BEGIN IMMEDIATE");
    c.exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES ('p', "
        "'n', '/f', 'now', 'now')");
    throw std::runtime_error("job failed");
  });
}

TEST(Blocking, ThrowingJobRollsBackAndLaterJobsRun) {
  TempDatabase t;
  runtime::Runtime rt(2);
  try {
    rt.block_on(insert_then_throw(t.db));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
  // A reader would count 0 for a row that is merely uncommitted as well. That the transaction has
  // ended is shown by the check on the writer below.
  EXPECT_EQ(rt.block_on(count_projects(t.db)), 0);

  // The writer is free and in autocommit mode again.
  auto guard = lock_connection(*t.db);
  EXPECT_FALSE(in_transaction(guard.connection()));
}

asio::awaitable<std::string> job_returning_error(std::shared_ptr<Database> db) {
  // tryExec returns a code instead of throwing. The explicit std::string copies the message while
  // the job still has the connection; a deduced return type would be a pointer into memory that
  // SQLite reuses.
  co_return co_await run_db_blocking(*db, [](SQLite::Database& c) -> std::string {
    return c.tryExec("SELECT * FROM missing_table") == SQLITE_OK ? "ok" : c.getErrorMsg();
  });
}

TEST(Blocking, JobValueIsReturnedUnchanged) {
  TempDatabase t;
  runtime::Runtime rt(2);
  // A failed statement is an ordinary value here: no exception is raised unless the job throws
  // one.
  EXPECT_EQ(rt.block_on(job_returning_error(t.db)), "no such table: missing_table");
}

asio::awaitable<void> hold_writer(std::shared_ptr<Database> db,
                                  std::shared_ptr<std::promise<void>> holding,
                                  std::shared_future<void> release) {
  // The promise and the future are captured by value because the job runs on another thread. A
  // promise can be set once, so each call needs a new one.
  auto job = [holding, release](SQLite::Database& c) {
    c.exec("BEGIN IMMEDIATE");
    c.exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES ('p', "
        "'n', '/f', 'now', 'now')");
    // Set after the insert, so whoever waits on it knows that an uncommitted row exists and that
    // the writer is taken.
    holding->set_value();
    release.wait();
    c.exec("COMMIT");
  };
  co_await run_db_blocking(*db, std::move(job));
}

asio::awaitable<std::string> second_writer_job(std::shared_ptr<Database> db) {
  co_return co_await run_db_blocking(*db, [](SQLite::Database& c) {
    return std::to_string(scalar(c, "SELECT COUNT(*) FROM projects"));
  });
}

// Order matters: wait until the row is inserted, read past it, start the second writer job, then
// release the first.
TEST(Blocking, ReaderAnswersWhileWriterIsHeld) {
  TempDatabase t;
  runtime::Runtime rt(2);
  auto holding = std::make_shared<std::promise<void>>();
  std::future<void> holding_future = holding->get_future();
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();

  // block_on keeps its caller until the coroutine ends, so the held job needs a thread of its own.
  std::future<void> writer = std::async(
      std::launch::async, [&] { rt.block_on(hold_writer(t.db, holding, release_future)); });
  holding_future.wait();

  // The reader sees the last committed state while the writer job runs.
  EXPECT_EQ(rt.block_on(count_projects(t.db)), 0);

  // A second writer job waits for the first; it sees its committed row.
  std::future<std::string> second =
      std::async(std::launch::async, [&] { return rt.block_on(second_writer_job(t.db)); });
  // The second job may ask for the writer before or after this. Either way it gets the connection
  // once the first job has committed, so it counts 1.
  release.set_value();
  writer.get();
  EXPECT_EQ(second.get(), "1");
  EXPECT_EQ(rt.block_on(count_projects(t.db)), 1);
}

// Holds one connection (the writer, or a reader when `read`) until
// `release` is set.
asio::awaitable<void> hold_connection(std::shared_ptr<Database> db, bool read,
                                      std::shared_ptr<std::promise<void>> holding,
                                      std::shared_future<void> release) {
  // Runs no SQL: the connection is busy just because the job has not returned.
  auto job = [holding, release](SQLite::Database&) {
    holding->set_value();
    release.wait();
  };
  if (read) {
    co_await run_db_read_blocking(*db, std::move(job));
  } else {
    co_await run_db_blocking(*db, std::move(job));
  }
}

// Filled by jobs on pool threads, hence the mutex. The entry at position p is the index of the job
// that ran after p others.
struct TurnLog {
  std::mutex mu;
  std::vector<int> order;
};

asio::awaitable<void> take_turn(std::shared_ptr<Database> db, int index,
                                std::shared_ptr<TurnLog> log) {
  auto job = [index, log](SQLite::Database&) {
    std::lock_guard lock(log->mu);
    log->order.push_back(index);
  };
  co_await run_db_blocking(*db, std::move(job));
}

// Jobs that wait for a busy connection queue as suspended tasks, not as
// blocking threads, and get the connection in the order they asked for it,
// give or take the few already on the pool.
TEST(Blocking, WaitingJobsHoldFewThreadsAndRunInArrivalOrder) {
  TempDatabase t;
  // One worker runs the tasks in the order they are spawned; idle pool
  // threads stay long enough to be counted.
  runtime::Runtime rt(1, runtime::BlockingPool::Options{512, std::chrono::minutes(5)});
  auto holding = std::make_shared<std::promise<void>>();
  std::future<void> held = holding->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> holder = asio::co_spawn(
      rt.executor(), hold_connection(t.db, false, holding, released), asio::use_future);
  held.wait();

  constexpr int kWaiters = 200;
  constexpr auto kWindow = static_cast<int>(kPooledJobsPerConnection);
  auto log = std::make_shared<TurnLog>();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(asio::co_spawn(rt.executor(), take_turn(t.db, i, log), asio::use_future));
  }
  // Every waiter has asked for its turn once the worker reaches this; a
  // thread each would make 200.
  asio::post(rt.executor(), asio::use_future).get();
  // Checked before the release, while all 200 jobs are still waiting.
  EXPECT_LE(rt.blocking_pool().thread_count(), std::size_t(2 * kWindow));

  release.set_value();
  holder.get();
  for (auto& waiter : waiters) waiter.get();
  ASSERT_EQ(log->order.size(), std::size_t{kWaiters});
  // Sorted, the log has to be 0 to 199: no job was lost and none ran twice.
  std::vector<int> sorted = log->order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(sorted, expected);
  // No job runs ahead of kWindow or more that asked before it.
  for (int position = 0; position < kWaiters; ++position) {
    // Only p jobs have run before position p, so index i there means that at least i - p earlier
    // ones still wait. Were kWindow 4, index 3 could run first but index 4 could not. A job that
    // runs late gives a negative difference, which passes.
    EXPECT_LT(log->order[position] - position, kWindow) << position;
  }
}

// A read that holds its reader leaves the other readers to the next reads,
// so they answer at once.
TEST(Blocking, ReadsRunSideBySide) {
  TempDatabase t;
  ASSERT_GE(t.db->readers.size(), 2u);
  runtime::Runtime rt(2);
  std::vector<std::future<void>> holders;
  // One fewer than there are readers, so with 4 readers 3 are held and 1 stays free.
  std::vector<std::promise<void>> releases(t.db->readers.size() - 1);
  for (auto& release : releases) {
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    holders.push_back(asio::co_spawn(
        rt.executor(), hold_connection(t.db, true, holding, release.get_future().share()),
        asio::use_future));
    // Waiting here before the next holder starts makes sure that this one has its reader. Were two
    // holders put on the same reader, the second wait would not return.
    held.wait();
  }
  // Has to finish while the holders are still blocked, so it depends on being given the one free
  // reader.
  EXPECT_EQ(rt.block_on(count_projects(t.db)), 0);
  for (auto& release : releases) release.set_value();
  for (auto& holder : holders) holder.get();
}

// Per-connection gates that jobs wait behind, and the connections the
// watched jobs ran on.
struct Gates {
  std::mutex mu;
  std::condition_variable changed;
  // Handles serve as keys to tell connections apart. A gate once opened stays open, so a job that
  // comes to it later passes at once.
  std::set<sqlite3*> open;
  std::vector<sqlite3*> ran;

  // Blocks the job inside its connection, which keeps that reader busy until its gate opens.
  void pass(sqlite3* handle) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return open.count(handle) != 0; });
  }
  void open_gate(sqlite3* handle) {
    const std::lock_guard lock(mu);
    open.insert(handle);
    // Jobs at different gates share one condition variable, so waking a single one could pick a
    // job whose gate is still shut.
    changed.notify_all();
  }
  void record(sqlite3* handle) {
    const std::lock_guard lock(mu);
    ran.push_back(handle);
    changed.notify_all();
  }
  // The connection of the first watched job, once it has run.
  sqlite3* first_run() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return !ran.empty(); });
    return ran.front();
  }
};

// An unwatched read waits at the gate of its connection; a watched one just records where it ran.
// Behind a gated read, a watched one shows when that reader has come free.
asio::awaitable<void> read_behind_gate(std::shared_ptr<Database> db, std::shared_ptr<Gates> gates,
                                       bool watched) {
  auto job = [gates, watched](SQLite::Database& c) {
    if (watched) {
      gates->record(c.getHandle());
    } else {
      gates->pass(c.getHandle());
    }
  };
  co_await run_db_read_blocking(*db, std::move(job));
}

// Reads that arrive while every reader is busy are dealt to all the
// readers, so they are not all held behind the first one while the others
// come free.
TEST(Blocking, WaitingReadsAreSpreadOverTheBusyReaders) {
  TempDatabase t;
  ASSERT_GE(t.db->readers.size(), 2u);
  std::vector<sqlite3*> handles;
  // Each lock is dropped at the end of its statement, so the readers are free again before the
  // first read is spawned.
  for (const auto& reader : t.db->readers) handles.push_back(reader->lock()->getHandle());
  runtime::Runtime rt(1);
  auto gates = std::make_shared<Gates>();
  std::vector<std::future<void>> reads;
  // Enough gated reads to fill the pooled share of each reader if they are dealt evenly: 4 readers
  // with a share of 4 would take 16.
  for (std::size_t i = 0; i < t.db->readers.size() * kPooledJobsPerConnection; ++i) {
    reads.push_back(
        asio::co_spawn(rt.executor(), read_behind_gate(t.db, gates, false), asio::use_future));
  }
  // The single worker gets here after it has started the gated reads, so they have all asked for a
  // reader before the first watched one does.
  asio::post(rt.executor(), asio::use_future).get();
  for (std::size_t i = 0; i < t.db->readers.size(); ++i) {
    reads.push_back(
        asio::co_spawn(rt.executor(), read_behind_gate(t.db, gates, true), asio::use_future));
  }
  asio::post(rt.executor(), asio::use_future).get();
  // Every reader but the first comes free: some waiting read runs there.
  for (std::size_t i = 1; i < handles.size(); ++i) gates->open_gate(handles[i]);
  // The first reader's gate is still shut. If the watched reads were all queued behind it,
  // first_run would not return.
  EXPECT_NE(gates->first_run(), handles.front());
  gates->open_gate(handles.front());
  for (auto& read : reads) read.get();
  // Read without the mutex: the futures collected above show that each job has finished.
  EXPECT_EQ(gates->ran.size(), t.db->readers.size());
}

// Returns the uuid handed out, the uuid stored and the stored name, in that order, with "-" for a
// value that is absent.
asio::awaitable<std::vector<std::string>> identity_round(std::shared_ptr<Database> db,
                                                         std::optional<std::string> name) {
  std::vector<std::string> out;
  out.push_back(co_await get_or_create_instance_uuid(db));
  co_await set_instance_name(db, name);
  const InstanceMetadata metadata = co_await read_instance_metadata(db);
  out.push_back(metadata.uuid.value_or("-"));
  out.push_back(metadata.instance_name.value_or("-"));
  co_return out;
}

TEST(InstanceIdentity, StableUuidAndNameFollowsConfiguration) {
  ormelk::testing::TempDir dir;
  runtime::Runtime rt(2);
  std::string first_uuid;
  std::string created_at;
  {
    // The inner scope closes the database, so the second round has to find the identity in the
    // reopened file.
    auto db = open_database(dir / "dovra.db");
    const auto round = rt.block_on(identity_round(db, std::string("desk")));
    first_uuid = round[0];
    EXPECT_EQ(round[1], first_uuid);
    EXPECT_EQ(round[2], "desk");
    created_at = test::column0(lock_connection(*db).connection(),
                               "SELECT created_at FROM instance_metadata")[0];
  }
  auto db = open_database(dir / "dovra.db");
  // Without a name the stored "desk" is cleared, while the uuid stays.
  const auto round = rt.block_on(identity_round(db, std::nullopt));
  EXPECT_EQ(round[0], first_uuid);
  EXPECT_EQ(round[2], "-");
  // An unchanged creation time and a single row show that the second round did not replace the
  // row.
  EXPECT_EQ(test::column0(lock_connection(*db).connection(),
                          "SELECT created_at FROM instance_metadata")[0],
            created_at);
  EXPECT_EQ(scalar(lock_connection(*db).connection(), "SELECT COUNT(*) FROM instance_metadata"), 1);
}

TEST(InstanceIdentity, AbsentRowReadsAsNothingAndNameWriteIsHarmless) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  // Setting a name changes an existing row but does not create one: the count stays 0 and nothing
  // can be read back.
  set_instance_name(guard.connection(), std::string("ignored"));
  const InstanceMetadata metadata = read_instance_metadata(guard.connection());
  EXPECT_FALSE(metadata.uuid || metadata.instance_name);
  EXPECT_EQ(scalar(guard.connection(), "SELECT COUNT(*) FROM instance_metadata"), 0);
}

TEST(InstanceIdentity, UnreadableNameLeavesUuid) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  const std::string uuid = get_or_create_instance_uuid(guard.connection());
  // Stores a blob, not text, and the byte ff cannot occur in UTF-8. The name then reads as absent
  // without taking the uuid with it.
  guard->exec("UPDATE instance_metadata SET instance_name = x'ff00'");
  const InstanceMetadata metadata = read_instance_metadata(guard.connection());
  EXPECT_EQ(metadata.uuid, uuid);
  EXPECT_EQ(metadata.instance_name, std::nullopt);
}

TEST(InstanceIdentity, UuidsAreVersion4) {
  // The digits are random, so one uuid could fit the pattern by chance; 64 of them make that
  // unlikely.
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = new_uuid_v4();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t k = 0; k < uuid.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(uuid[k], '-') << uuid;
      } else {
        // The casts are needed because these functions are undefined for negative char values.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[k])) &&
                    !std::isupper(static_cast<unsigned char>(uuid[k])))
            << uuid;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // top bits 10 leave 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
  }
}

}  // namespace
}  // namespace ormelk::db
