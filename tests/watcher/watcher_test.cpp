// start_file_watcher on a temporary watch root: start-up outcomes, new and
// moved-in folders, appends, serialised processing and stopping.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "ingest_support.hpp"
#include "runtime/runtime.hpp"
#include "support/run_pids.hpp"
#include "support/stderr_tap.hpp"
#include "watcher/full_parse.hpp"
#include "watcher/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;
namespace watcher = ormelk::watcher;
using namespace std::chrono_literals;

class LiveWatcher : public ::testing::TestWithParam<StoreKind> {
 protected:
  LiveWatcher() : store_(GetParam()) {
    root_ = tmp_.path() / "projects";
    fs::create_directories(root_);
  }
  ~LiveWatcher() override {
    handle_.stop();
    rt_.shutdown();
  }

  void start(std::vector<ormelk::config::WatchConfig> watch) {
    ormelk::config::Config config;
    config.watch = std::move(watch);
    handle_ =
        rt_.block_on(watcher::start_file_watcher(config, store_.store(), events_.sender(), {}));
  }
  void start() { start({{root_, "claude_code", true}}); }

  bool stored_whole(const fs::path& file) {
    auto s = store_.read(file.stem().string());
    return s && s->message_count == parsed_count(file) && s->file_size == fs::file_size(file);
  }

  TempDir tmp_;
  fs::path root_;
  ormelk::runtime::Runtime rt_{2};
  TestStore store_;
  EventLog events_;
  watcher::WatcherHandle handle_;
};

TEST_P(LiveWatcher, StartWithoutUsableRootsWatchesNothing) {
  start({});
  EXPECT_FALSE(handle_.watching());
  start({{tmp_ / "missing", "claude_code", true}, {tmp_ / "off", "claude_code", false}});
  EXPECT_TRUE(handle_.watching());  // running, with no root
  write_file(tmp_ / "file", "x");
  start({{tmp_ / "file", "claude_code", true}});
  EXPECT_TRUE(handle_.watching());
}

TEST_P(LiveWatcher, MovedInProjectIsIngestedAndAppendsFollow) {
  start();
  TempDir staging;
  fs::path staged = staging / kProjectFolder;
  copy_fixture_project(staged);
  fs::path project = root_ / kProjectFolder;
  fs::rename(staged, project);

  const fs::path files[] = {project / (std::string(kSmallSession) + ".jsonl"),
                            project / (std::string(kMidSession) + ".jsonl"),
                            project / (std::string(kBigSession) + ".jsonl")};
  for (const auto& f : files) EXPECT_TRUE(eventually([&] { return stored_whole(f); })) << f;
  EXPECT_FALSE(store_.read("agent-a2898e3"));
  EXPECT_FALSE(store_.read("agent-acompact-e1f845"));

  append_file(files[0], user_record(kSmallSession, 1) + "\n");
  EXPECT_TRUE(eventually([&] { return stored_whole(files[0]); }));
}

TEST_P(LiveWatcher, FolderCreatedLaterAndTouchedFilesAreIngested) {
  start();
  fs::path project = root_ / "-home-u-new";
  fs::create_directories(project);
  std::string text = read_file(fixture_folder() / (std::string(kSmallSession) + ".jsonl"));
  fs::path file = project / "e0000000-0000-4000-8000-000000000001.jsonl";
  write_file(file, text);
  EXPECT_TRUE(eventually([&] { return stored_whole(file); }));
}

TEST_P(LiveWatcher, ChangesWhileAPathIsProcessedAreAllStoredOnce) {
  // A long transcript keeps its first run busy while appends arrive.
  start();
  fs::path project = root_ / kProjectFolder;
  fs::create_directories(project);
  fs::path file = project / (std::string(kBigSession) + ".jsonl");
  write_file(file, read_file(fixture_folder() / file.filename()));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(300ms);
    append_file(file, user_record(kBigSession, 10 + i) + "\n");
  }
  EXPECT_TRUE(eventually([&] { return stored_whole(file); }));
  auto s = store_.read(kBigSession);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->messages.size(), s->message_count);
  for (std::size_t i = 1; i < s->messages.size(); ++i) {
    EXPECT_LT(s->messages[i - 1].sequence_num, s->messages[i].sequence_num);
    EXPECT_LT(s->messages[i - 1].byte_offset, s->messages[i].byte_offset);
  }
}

TEST_P(LiveWatcher, StoppedWatcherIgnoresLaterChanges) {
  start();
  fs::path project = root_ / kProjectFolder;
  fs::create_directories(project);
  fs::path file = project / (std::string(kSmallSession) + ".jsonl");
  write_file(file, read_file(fixture_folder() / file.filename()));
  ASSERT_TRUE(eventually([&] { return stored_whole(file); }));
  handle_.stop();
  EXPECT_FALSE(handle_.watching());
  handle_.stop();  // a second stop does nothing
  auto before = store_.read(kSmallSession);
  append_file(file, user_record(kSmallSession, 2) + "\n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(store_.read(kSmallSession)->message_count, before->message_count);
}

// Changes made while no watcher ran reach the store once the next watcher
// catches up: an append is read on, a shortened file is read again in full;
// a FIFO in a transcript's place, a removed transcript and an unchanged one
// are left as stored. The in-memory store starts empty, so only the
// database has anything to catch up.
TEST_P(LiveWatcher, CatchUpTakesInChangesMadeWhileStopped) {
  start();
  fs::path project = root_ / kProjectFolder;
  fs::create_directories(project);
  struct File {
    fs::path path;
    std::string id;
  };
  std::vector<File> files;
  for (int i = 0; i < 5; ++i) {
    std::string id = fmt::format("c0000000-0000-4000-8000-{:012}", i);
    std::string text;
    for (int n = 1; n <= 3; ++n) text += user_record(id, n) + "\n";
    files.push_back({project / (id + ".jsonl"), id});
    write_file(files.back().path, text);
  }
  for (const auto& f : files) ASSERT_TRUE(eventually([&] { return stored_whole(f.path); }));
  handle_.stop();

  const File& appended = files[0];
  const File& shortened = files[1];
  const File& fifo = files[2];
  const File& removed = files[3];
  const File& unchanged = files[4];
  append_file(appended.path, user_record(appended.id, 4) + "\n");
  write_file(shortened.path, user_record(shortened.id, 1) + "\n");
  fs::remove(fifo.path);
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
  fs::remove(removed.path);
  const auto fifo_before = store_.read(fifo.id);
  const auto removed_before = store_.read(removed.id);
  const auto unchanged_before = store_.read(unchanged.id);

  start();
  handle_.catch_up_stored();
  if (GetParam() == StoreKind::Db) {
    EXPECT_TRUE(eventually([&] { return stored_whole(appended.path); }));
    EXPECT_TRUE(eventually([&] { return stored_whole(shortened.path); }));
    EXPECT_EQ(store_.read(shortened.id)->message_count, 1u);
  } else {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(store_.read(appended.id)->message_count, 3u);
  }
  EXPECT_EQ(store_.read(fifo.id)->message_count, fifo_before->message_count);
  EXPECT_EQ(store_.read(removed.id)->message_count, removed_before->message_count);
  EXPECT_EQ(store_.read(unchanged.id)->file_size, unchanged_before->file_size);
  EXPECT_TRUE(stored_whole(unchanged.path));
}

// A watched folder removed and made again is watched again, and what is
// written into it is read; the removal of a root is logged.
TEST_P(LiveWatcher, RemovedFolderIsWatchedAgainWhenItComesBack) {
  struct Case {
    const char* name;
    bool root;  // else a project folder below the root
  };
  ormelk::testing::StderrTap log;
  start();
  const std::string text = read_file(fixture_folder() / (std::string(kSmallSession) + ".jsonl"));
  int n = 0;
  for (const Case& c : {Case{"project folder", false}, Case{"root", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path project = root_ / "-home-u-comes-back";
    fs::create_directories(project);
    const fs::path first = project / fmt::format("e0000000-0000-4000-8000-{:012}.jsonl", ++n);
    write_file(first, text);
    ASSERT_TRUE(eventually([&] { return stored_whole(first); }));

    fs::remove_all(c.root ? root_ : project);
    if (c.root) {
      EXPECT_TRUE(log.wait_for(
          fmt::format("Watched folder {} was removed; it is watched again when it comes back",
                      root_.string())));
    }
    fs::create_directories(project);
    const fs::path second = project / fmt::format("e0000000-0000-4000-8000-{:012}.jsonl", ++n);
    write_file(second, text);
    EXPECT_TRUE(eventually([&] { return stored_whole(second); }));
    append_file(second, user_record(second.stem().string(), 1) + "\n");
    EXPECT_TRUE(eventually([&] { return stored_whole(second); }));
  }
}

// A watched folder that does not exist at start is watched once it appears,
// with what is already in it; its appearance is logged.
TEST_P(LiveWatcher, FolderMissingAtStartIsWatchedOnceItAppears) {
  ormelk::testing::StderrTap log;
  const fs::path later = tmp_ / "later-projects";
  start({{later, "claude_code", true}});
  ASSERT_TRUE(log.wait_for(fmt::format("Watch path does not exist: {}", later.string())));
  EXPECT_TRUE(handle_.watching());

  const std::string text = read_file(fixture_folder() / (std::string(kSmallSession) + ".jsonl"));
  const fs::path first = later / "-home-u-later" / "e0000000-0000-4000-8000-000000000071.jsonl";
  fs::create_directories(first.parent_path());
  write_file(first, text);
  EXPECT_TRUE(
      log.wait_for(fmt::format("Watched folder {} now exists; watching it", later.string())));
  EXPECT_TRUE(eventually([&] { return stored_whole(first); }));

  const fs::path second = later / "-home-u-later" / "e0000000-0000-4000-8000-000000000072.jsonl";
  write_file(second, text);
  EXPECT_TRUE(eventually([&] { return stored_whole(second); }));
  append_file(first, user_record(first.stem().string(), 1) + "\n");
  EXPECT_TRUE(eventually([&] { return stored_whole(first); }));
}

// Symbolic links below a root are not followed; each link to a folder is
// named once at INFO, whether it was there at start or made later.
TEST_P(LiveWatcher, LinkedProjectFolderIsNamedOnceAndNotRead) {
  ormelk::testing::StderrTap log;
  const fs::path target = tmp_ / "elsewhere" / "-home-u-linked";
  fs::create_directories(target);
  const fs::path early = root_ / "-home-u-early-link";
  fs::create_directory_symlink(target, early);
  start();
  auto line = [](const fs::path& link) {
    return fmt::format("Not following symbolic link {}: links below a watched folder are not read",
                       link.string());
  };
  ASSERT_TRUE(log.wait_for(line(early)));

  const fs::path late = root_ / "-home-u-late-link";
  fs::create_directory_symlink(target, late);
  ASSERT_TRUE(log.wait_for(line(late)));
  const fs::path file = target / "e0000000-0000-4000-8000-000000000081.jsonl";
  write_file(file, user_record(file.stem().string(), 1) + "\n");
  // A transcript written in a watched folder afterwards is read; the linked
  // one is not.
  const fs::path plain = root_ / "-home-u-plain" / "e0000000-0000-4000-8000-000000000082.jsonl";
  fs::create_directories(plain.parent_path());
  write_file(plain, user_record(plain.stem().string(), 1) + "\n");
  ASSERT_TRUE(eventually([&] { return stored_whole(plain); }));
  EXPECT_FALSE(store_.read(file.stem().string()));

  const std::string text = log.text();
  for (const fs::path& link : {early, late}) {
    const auto at = text.find(line(link));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at, text.rfind(line(link))) << "named twice: " << link;
    const auto from = text.rfind('\n', at);
    const std::string head = text.substr(from == std::string::npos ? 0 : from + 1,
                                         at - (from == std::string::npos ? 0 : from + 1));
    EXPECT_NE(head.find("INFO"), std::string::npos) << head;
  }
}

// One session id in two project folders: when the transcript the session is
// stored from is removed, the other one takes the session over without
// changing, while the watcher runs and at the next start (database only: the
// in-memory store starts empty).
TEST_P(LiveWatcher, CopyTakesTheSessionOverWhenTheStoredTranscriptGoes) {
  struct Case {
    const char* name;
    bool while_stopped;
  };
  int n = 0;
  for (const Case& c : {Case{"while watching", false}, Case{"while stopped", true}}) {
    if (c.while_stopped && GetParam() != StoreKind::Db) continue;
    SCOPED_TRACE(c.name);
    ormelk::testing::StderrTap log;
    start();
    const std::string id = fmt::format("f0000000-0000-4000-8000-{:012}", 90 + ++n);
    const fs::path first = root_ / fmt::format("-home-u-first-{}", n) / (id + ".jsonl");
    const fs::path copy = root_ / fmt::format("-home-u-copy-{}", n) / (id + ".jsonl");
    fs::create_directories(first.parent_path());
    fs::create_directories(copy.parent_path());
    std::string text;
    for (int i = 1; i <= 3; ++i) text += user_record(id, i) + "\n";
    write_file(first, text);
    ASSERT_TRUE(eventually([&] { return stored_whole(first); }));
    for (int i = 4; i <= 6; ++i) text += user_record(id, i) + "\n";
    write_file(copy, text);
    ASSERT_TRUE(log.wait_for(fmt::format("Session {} is already stored from {}; {} has the same id",
                                         id, first.string(), copy.string())));

    if (c.while_stopped) handle_.stop();
    fs::remove(first);
    if (c.while_stopped) {
      start();
      handle_.catch_up_stored();
    }
    EXPECT_TRUE(eventually([&] {
      auto s = store_.read(id);
      return s && s->file_path == copy.string() && stored_whole(copy);
    }));
    EXPECT_EQ(store_.read(id)->message_count, 6u);
    handle_.stop();
  }
}

// A stored transcript truncated and written again within the quiet time,
// one message changed where the mark of its stored bytes does not look (past
// its first 4 KiB and before the 4 KiB ending at the stored size), and grown:
// the watcher saw it shorter, so it is read whole and no message keeps its
// old text.
TEST_P(LiveWatcher, TranscriptSeenShorterIsReadWhole) {
  ormelk::testing::StderrTap log;
  const fs::path project = root_ / kProjectFolder;
  fs::create_directories(project);
  start();
  const fs::path file = project / (std::string(kMidSession) + ".jsonl");
  const std::string text = read_file(fixture_folder() / file.filename());
  write_file(file, text);
  ASSERT_TRUE(eventually([&] { return stored_whole(file); }));

  const std::string old_text = "scrolling back in xterm.js";
  const std::string new_text = "paging upwards in xterm.js";  // as long
  const std::size_t at = text.find(old_text);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(text.find(old_text, at + 1), std::string::npos);
  ASSERT_GT(at, 4096u);
  ASSERT_LT(at + old_text.size(), text.size() - 4096);
  std::string rewritten = text;
  rewritten.replace(at, old_text.size(), new_text);
  rewritten += records(kMidSession, 3, "appended");
  auto served_with = [&](const std::string& words) {
    auto s = store_.read(kMidSession);
    return s && std::any_of(s->messages.begin(), s->messages.end(), [&](const StoredMessage& m) {
             return m.preview && m.preview->find(words) != std::string::npos;
           });
  };
  ASSERT_TRUE(served_with(old_text));

  // Truncated, then written again slowly enough that the file stays shorter
  // than stored, and changing, until the watcher has read the events of a
  // later file: it has then looked at this one's length while it was short.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::size_t written = 1000;
    out << rewritten.substr(0, written) << std::flush;
    const fs::path later = project / "e0000000-0000-4000-8000-000000000061.jsonl";
    write_file(later, records(later.stem().string(), 2, "later"));
    while (!stored_whole(later)) {
      ASSERT_LT(written + 100, text.size()) << "the later file was not stored";
      std::this_thread::sleep_for(50ms);  // well within the quiet time
      out << rewritten.substr(written, 100) << std::flush;
      written += 100;
    }
    out << rewritten.substr(written);
  }
  EXPECT_TRUE(log.wait_for(fmt::format("File truncated for {}, full re-parse", kMidSession)));
  EXPECT_TRUE(eventually([&] { return stored_whole(file); }));
  EXPECT_TRUE(served_with(new_text));
  EXPECT_FALSE(served_with(old_text));
}

// A folder made unreadable while watched and readable again: what was
// written into it meanwhile is read then, whether it is a project folder or
// the root. The watcher runs as a user who is not root (root reads a folder
// of mode 000 all the same) in a copy of this test; this process, as root,
// writes into the folder while its mode is 000.
struct ClosedFolderCase {
  const char* name;
  bool root;  // else the project folder
};
constexpr ClosedFolderCase kClosedFolderCases[] = {{"project folder", false}, {"root", true}};

struct ClosedFolderFiles {
  fs::path root, project, stored, fresh, ready, written;
};

ClosedFolderFiles closed_folder_files(const fs::path& shared, int round) {
  const fs::path root = shared / "projects";
  const fs::path project = root / "-home-u-closed";
  return {root,
          project,
          project / fmt::format("e0000000-0000-4000-8000-0000000008{}1.jsonl", round),
          project / fmt::format("e0000000-0000-4000-8000-0000000008{}2.jsonl", round),
          shared / fmt::format("ready-{}", round),
          shared / fmt::format("written-{}", round)};
}

TEST_P(LiveWatcher, FolderReadableAgainIsRead) {
  if (const char* shared = std::getenv("ORMELK_TEST_CLOSED_FOLDER")) {
    ASSERT_NE(::geteuid(), 0u);
    ormelk::testing::StderrTap log;
    const ClosedFolderFiles first = closed_folder_files(shared, 1);
    fs::create_directories(first.project);
    start({{first.root, "claude_code", true}});
    int round = 0;
    for (const ClosedFolderCase& c : kClosedFolderCases) {
      SCOPED_TRACE(c.name);
      const ClosedFolderFiles f = closed_folder_files(shared, ++round);
      write_file(f.stored, records(f.stored.stem().string(), 8, "stored"));
      ASSERT_TRUE(eventually([&] { return stored_whole(f.stored); }));
      write_file(f.ready, "");
      ASSERT_TRUE(eventually([&] { return fs::exists(f.written); }));
      for (const fs::path& file : {f.stored, f.fresh}) {
        ASSERT_TRUE(log.wait_for(
            fmt::format("Cannot read transcript {}: Permission denied", file.string())));
      }
      EXPECT_EQ(store_.read(f.stored.stem().string())->message_count, 8u);
      EXPECT_FALSE(store_.read(f.fresh.stem().string()));

      fs::permissions(c.root ? f.root : f.project,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
      EXPECT_TRUE(eventually([&] { return stored_whole(f.stored) && stored_whole(f.fresh); }));
      auto count = [&](const fs::path& file) {
        auto s = store_.read(file.stem().string());
        return s ? s->message_count : 0;
      };
      EXPECT_EQ(count(f.stored), 12u);
      EXPECT_EQ(count(f.fresh), 6u);
    }
    return;
  }
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root, to write into a folder of mode 000, and setpriv, to watch it "
                    "as another user";
  }
  constexpr uid_t kNobody = 65534;
  TempDir shared;
  ASSERT_EQ(::chown(shared.path().c_str(), kNobody, kNobody), 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path out = tmp_ / "child-output";
  const pid_t pid = ormelk::testing::spawn_with_output(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
       "ORMELK_TEST_CLOSED_FOLDER=" + shared.path().string(),
       fs::read_symlink("/proc/self/exe").string(),
       std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      out);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  auto child_ended = [&] {
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    return ended;
  };
  int round = 0;
  for (const ClosedFolderCase& c : kClosedFolderCases) {
    SCOPED_TRACE(c.name);
    const ClosedFolderFiles f = closed_folder_files(shared.path(), ++round);
    if (!eventually([&] { return fs::exists(f.ready) || child_ended(); }, 120s) || child_ended()) {
      break;
    }
    fs::permissions(c.root ? f.root : f.project, fs::perms::none);
    append_file(f.stored, records(f.stored.stem().string(), 4, "grown", 9));
    write_file(f.fresh, records(f.fresh.stem().string(), 6, "fresh"));
    write_file(f.written, "");
  }
  EXPECT_TRUE(eventually([&] { return child_ended(); }, 120s));
  if (!child_ended()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string output = read_file(out);
  EXPECT_TRUE(child_ended() && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              output.find("[  PASSED  ] 1 test") != std::string::npos)
      << output;
}

INSTANTIATE_TEST_SUITE_P(BothStores, LiveWatcher,
                         ::testing::Values(StoreKind::Db, StoreKind::Ephemeral),
                         [](const auto& info) {
                           return info.param == StoreKind::Db ? "Db" : "Ephemeral";
                         });

// A folder of many transcripts moved in at once reports far more settled
// paths in one batch than the hand-over holds; every session is stored.
// Database only: the in-memory store keeps 100 sessions.
class MovedInBurst : public LiveWatcher {};

TEST_P(MovedInBurst, EveryTranscriptOfTheFolderIsStored) {
  constexpr int kTranscripts = 300;
  start();
  TempDir staging;
  fs::path staged = staging / "-home-u-many";
  fs::create_directories(staged);
  std::vector<fs::path> files;
  for (int i = 0; i < kTranscripts; ++i) {
    std::string id = fmt::format("e0000000-0000-4000-8000-{:012}", i);
    write_file(staged / (id + ".jsonl"), user_record(id, 1) + "\n" + user_record(id, 2) + "\n");
    files.push_back(root_ / "-home-u-many" / (id + ".jsonl"));
  }
  fs::rename(staged, root_ / "-home-u-many");
  EXPECT_TRUE(eventually([&] {
    return std::all_of(files.begin(), files.end(),
                       [&](const fs::path& f) { return stored_whole(f); });
  }));
  int stored = 0;
  for (const auto& f : files) stored += stored_whole(f) ? 1 : 0;
  EXPECT_EQ(stored, kTranscripts);
}

INSTANTIATE_TEST_SUITE_P(Db, MovedInBurst, ::testing::Values(StoreKind::Db),
                         [](const auto&) { return "Db"; });

}  // namespace
