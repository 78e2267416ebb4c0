// The writer refuses to write once its database file is gone: removed, or
// replaced by another file, while the connections stay open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "db/blocking.hpp"
#include "runtime/runtime.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

namespace fs = std::filesystem;
using test::scalar;
using test::TempDatabase;

// The folder is derived from the id, so projects with different ids also get different folders.
void insert_project(SQLite::Database& c, const std::string& id) {
  SQLite::Statement s(c,
                      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                      "VALUES (?, 'n', ?, 'now', 'now')");
  s.bind(1, id);
  s.bind(2, "/f/" + id);
  s.exec();
}

// Both parameters are taken by value so that the coroutine frame owns them: the database and the
// id stay alive while the coroutine is suspended.
boost::asio::awaitable<void> insert_async(std::shared_ptr<Database> db, std::string id) {
  auto job = [id](SQLite::Database& c) { insert_project(c, id); };
  co_await run_db_blocking(*db, std::move(job));
}

// Passes only for a Database error whose detail names the lost file. Returning normally is
// recorded as a failure, and an exception of another type escapes to the test.
void expect_refused(const std::function<void()>& write) {
  try {
    write();
    ADD_FAILURE() << "the write was not refused";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    EXPECT_NE(e.detail().find("was removed or replaced"), std::string::npos) << e.detail();
  }
}

enum class Loss { AllThreeRemoved, LogRemoved, Replaced };

class FileLost : public ::testing::TestWithParam<Loss> {};

TEST_P(FileLost, WritesAreRefusedUntilARestart) {
  TempDatabase t;
  runtime::Runtime rt(2);
  // This write goes through before the loss. It creates the log file that the LogRemoved case
  // deletes and the one row that the readers are asked for at the end.
  rt.block_on(insert_async(t.db, "before"));
  const fs::path file = t.db->path;
  switch (GetParam()) {
    case Loss::AllThreeRemoved:
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
      break;
    case Loss::LogRemoved:
      ASSERT_TRUE(fs::remove(file.string() + "-wal"));
      break;
    case Loss::Replaced:
      // The open connections follow the renamed file, while the path now leads to a copy with the
      // same bytes. Comparing contents would not reveal the swap; the file's identity has to be
      // checked.
      fs::rename(file, file.string() + ".old");
      fs::copy_file(file.string() + ".old", file);
      break;
  }

  expect_refused([&] { rt.block_on(insert_async(t.db, "after")); });
  // Taking the writer's lock directly is refused too, before any statement runs.
  expect_refused([&] { lock_connection(*t.db); });
  // It stays refused: a file put back at the path is not the one written to.
  expect_refused([&] { rt.block_on(insert_async(t.db, "again")); });

  // The readers still answer from what they have.
  auto count = [](SQLite::Database& c) { return scalar(c, "SELECT COUNT(*) FROM projects"); };
  // The count is 1, the row "before": neither refused insert left anything behind.
  EXPECT_EQ(rt.block_on(run_db_read_blocking(*t.db, count)), 1);
}

INSTANTIATE_TEST_SUITE_P(Losses, FileLost,
                         ::testing::Values(Loss::AllThreeRemoved, Loss::LogRemoved,
                                           Loss::Replaced));

// The counterpart to the losses: the first write changes the database's files, and the second must
// not mistake that for a replacement.
TEST(FileLost, AnUntouchedFileIsWrittenAsUsual) {
  TempDatabase t;
  runtime::Runtime rt(2);
  rt.block_on(insert_async(t.db, "one"));
  rt.block_on(insert_async(t.db, "two"));
  EXPECT_EQ(t.with([](SQLite::Database& c) { return scalar(c, "SELECT COUNT(*) FROM projects"); }),
            2);
}

}  // namespace
}  // namespace ormelk::db
