// Ingesting a whole history from cold: every session transcript of a projects
// tree goes through parse_and_store_file (the watcher's full parse: read and
// parse on the blocking pool, store through the writer connection) into an
// empty database. Measured next to two baselines from the same run: `cat`
// reading the same files, and one prepared INSERT per message row in one
// transaction on the same schema (as bench_storage does).
//
// "Cold" means an empty database and the transcripts' pages dropped from the
// page cache (posix_fadvise DONTNEED on each file) before each timed read.
//
// Usage: bench_ingest HISTORY_DIR [WORKERS]   (scripts/gen_history.py writes one)
//        bench_ingest --baseline-only HISTORY_DIR   (the raw inserts alone)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baseline_insert.hpp"
#include "db/database.hpp"
#include "db/session_store.hpp"
#include "parser/session_parser.hpp"
#include "parser/transcript_text.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"
#include "watcher/full_parse.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ingest: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder for one database, removed on destruction.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = "/tmp/ormelk-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() { fs::remove_all(path); }
};

struct History {
  std::vector<fs::path> sessions;  // in path order
  std::uint64_t bytes = 0;
  std::size_t skipped = 0;  // .jsonl files that are not session transcripts
};

History find_history(const fs::path& root) {
  History h;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    if (ormelk::parser::is_session_file(entry.path())) {
      h.sessions.push_back(entry.path());
      h.bytes += entry.file_size();
    } else {
      ++h.skipped;
    }
  }
  std::sort(h.sessions.begin(), h.sessions.end());
  return h;
}

// Drops the files' cached pages so the next read comes from the disk.
void drop_cached_pages(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open " + f.string());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path.string());
  std::string text(fs::file_size(path), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail("cannot read " + path.string());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return text;
}

// Seconds `cat` takes to read every file to /dev/null.
double time_cat(const std::vector<fs::path>& files) {
  std::vector<std::string> args = {"cat", "--"};
  for (const fs::path& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start cat");
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("cat failed");
  }
  const double s = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

struct IngestShared {
  const std::vector<fs::path>* files = nullptr;
  ormelk::store::SharedSessionStore store;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::size_t> stored{0};
};

// Takes transcripts one after another and runs the full parse on each.
boost::asio::awaitable<void> ingest_worker(std::shared_ptr<IngestShared> shared) {
  for (;;) {
    const std::size_t i = shared->next.fetch_add(1);
    if (i >= shared->files->size()) co_return;
    const fs::path& path = (*shared->files)[i];
    const ormelk::watcher::StoreOutcome outcome = co_await ormelk::watcher::parse_and_store_file(
        path, path.string(), path.stem().string(), "claude_code", shared->store, {});
    if (outcome.count) {
      shared->messages += *outcome.count;
      ++shared->stored;
    }
  }
}

struct IngestFigures {
  double seconds = 0;
  std::uint64_t messages = 0;
  std::size_t stored = 0;
};

IngestFigures time_ingest(const std::vector<fs::path>& files, unsigned workers) {
  Scratch scratch;
  ormelk::runtime::Runtime rt(workers);
  auto shared = std::make_shared<IngestShared>();
  shared->files = &files;
  shared->store =
      ormelk::store::SessionStore::db(ormelk::db::open_database(scratch.path / "dovra.db"));
  std::latch done(workers);
  const auto start = Clock::now();
  for (unsigned w = 0; w < workers; ++w) {
    boost::asio::co_spawn(rt.context(), ingest_worker(shared), [&done](std::exception_ptr e) {
      if (e) std::fprintf(stderr, "bench_ingest: a worker failed\n");
      done.count_down();
    });
  }
  done.wait();
  return IngestFigures{seconds_since(start), shared->messages.load(), shared->stored.load()};
}

struct BaselineFigures {
  double seconds = 0;  // inserting and committing only; reading and parsing excluded
  std::uint64_t rows = 0;
};

// The same message rows, one prepared INSERT each, all in one transaction.
BaselineFigures time_baseline(const std::vector<fs::path>& files) {
  Scratch scratch;
  auto db = ormelk::db::open_database(scratch.path / "dovra.db");
  auto guard = ormelk::db::lock_connection(*db);
  SQLite::Database& c = guard.connection();
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES ('p', 'p', "
      "'/p', 'now', 'now')");
  SQLite::Statement session(c,
                            "INSERT INTO sessions (id, project_id, file_path, ai_tool, "
                            "created_at, indexed_at) VALUES (?, 'p', ?, 'x', 'now', 'now')");
  for (const fs::path& f : files) {
    session.bind(1, f.stem().string());
    session.bind(2, f.string());
    session.exec();
    session.reset();
  }
  SQLite::Statement insert(c, ormelk::bench::kBaselineMessageInsert);
  const auto parser = ormelk::parser::create_parser("claude_code");
  BaselineFigures out;
  auto start = Clock::now();
  c.exec("BEGIN IMMEDIATE");
  out.seconds += seconds_since(start);
  for (const fs::path& f : files) {
    const std::string text = read_whole(f);
    const ormelk::parser::ParsedSession parsed =
        ormelk::parser::parse_transcript_text(*parser, text).session;
    const std::string id = f.stem().string();
    start = Clock::now();
    for (const ormelk::model::ParsedMessage& m : parsed.messages) {
      ormelk::bench::insert_baseline_message(insert, id, m);
    }
    out.seconds += seconds_since(start);
    out.rows += parsed.messages.size();
  }
  start = Clock::now();
  c.exec("COMMIT");
  out.seconds += seconds_since(start);
  return out;
}

}  // namespace

// The raw-insert baseline alone, for bench/import_load.sh: the rows and
// rows/s of the same history.
int baseline_only(const char* dir) {
  const History history = find_history(fs::absolute(dir));
  if (history.sessions.empty()) fail("no session transcripts under " + std::string(dir));
  const BaselineFigures baseline = time_baseline(history.sessions);
  std::printf("baseline rows %llu seconds %.3f rows/s %.0f\n",
              static_cast<unsigned long long>(baseline.rows), baseline.seconds,
              static_cast<double>(baseline.rows) / baseline.seconds);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--baseline-only") return baseline_only(argv[2]);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s HISTORY_DIR [WORKERS] | --baseline-only HISTORY_DIR\n",
                 argv[0]);
    return 2;
  }
  const unsigned workers = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2]))
                                     : std::max(1u, std::thread::hardware_concurrency());
  if (workers == 0) fail("WORKERS must be a positive number");
  const History history = find_history(fs::absolute(argv[1]));
  if (history.sessions.empty()) fail("no session transcripts under " + std::string(argv[1]));
  const double mb = static_cast<double>(history.bytes) / 1e6;

  drop_cached_pages(history.sessions);
  const double cat_s = time_cat(history.sessions);

  drop_cached_pages(history.sessions);
  const IngestFigures ingest = time_ingest(history.sessions, workers);
  if (ingest.stored != history.sessions.size()) {
    fail("only " + std::to_string(ingest.stored) + " of " +
         std::to_string(history.sessions.size()) + " sessions stored");
  }

  const BaselineFigures baseline = time_baseline(history.sessions);
  if (baseline.rows != ingest.messages) fail("baseline and ingestion saw different row counts");

  const double ingest_mbs = mb / ingest.seconds;
  const double cat_mbs = mb / cat_s;
  const double ingest_msgs = static_cast<double>(ingest.messages) / ingest.seconds;
  const double baseline_rows = static_cast<double>(baseline.rows) / baseline.seconds;
  std::printf(
      "history: %zu session transcripts, %.1f MB, %llu messages (%zu other files skipped)\n",
      history.sessions.size(), mb, static_cast<unsigned long long>(ingest.messages),
      history.skipped);
  std::printf("cat (cold): %.3f s, %.1f MB/s\n", cat_s, cat_mbs);
  std::printf("ingest (cold, parse_and_store_file, %u workers): %.3f s, %.1f MB/s\n", workers,
              ingest.seconds, ingest_mbs);
  std::printf("ingest: %.0f messages/s\n", ingest_msgs);
  std::printf("baseline (one prepared INSERT per row, one transaction): %.0f rows/s\n",
              baseline_rows);
  std::printf("ratio ingest/cat (MB/s): %.4f\n", ingest_mbs / cat_mbs);
  std::printf("ratio ingest messages/s / baseline rows/s: %.3f\n", ingest_msgs / baseline_rows);
  return 0;
}
