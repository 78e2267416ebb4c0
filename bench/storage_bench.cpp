// Storing a large transcript: store_parsed_session (through run_db_blocking)
// against a baseline of one prepared INSERT per row in one transaction, on
// the same schema (full-text triggers included) and the same rows.
//
// Usage: bench_storage TRANSCRIPT.jsonl   (scripts/gen_transcript.py writes one)

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "baseline_insert.hpp"
#include "db/blocking.hpp"
#include "db/database.hpp"
#include "db/session_store.hpp"
#include "parser/line_splitter.hpp"
#include "parser/session_parser.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using ormelk::db::Database;
using ormelk::db::StoreSessionRequest;
using ormelk::model::ParsedMessage;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

// A fresh folder for one database, removed on destruction.
struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // length stays the same.
    std::string tmpl = "/tmp/ormelk-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  // Callers declare the Scratch before the database, so their locals are destroyed in reverse
  // order: the database handle goes first, then the folder.
  ~Scratch() { fs::remove_all(path); }
};

// Both parameters are taken by value so that they live in the coroutine frame. The shared pointer
// keeps the database alive while run_db_blocking works on a plain reference to it.
boost::asio::awaitable<std::optional<std::string>> store_job(std::shared_ptr<Database> db,
                                                             StoreSessionRequest request) {
  // The request moves into the job, which therefore owns all the rows it stores and refers to
  // nothing in this frame.
  auto job = [request = std::move(request)](SQLite::Database& c) {
    return ormelk::db::store_parsed_session(c, request);
  };
  co_return co_await ormelk::db::run_db_blocking(*db, std::move(job));
}

// Times one complete store into a new, empty database, so no round finds rows of an earlier one.
// Opening the database is left out of the time.
double time_store(ormelk::runtime::Runtime& rt, const StoreSessionRequest& request) {
  Scratch scratch;
  auto db = ormelk::db::open_database(scratch.path / "dovra.db");
  const auto start = Clock::now();
  std::optional<std::string> project;
  try {
    // The clock also covers copying the request, messages included, into the coroutine;
    // time_baseline reads the messages by reference.
    project = rt.block_on(store_job(db, request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store failed: %s\n", e.what());
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // An empty result means nothing was stored, so it ends the run like an exception does and never
  // yields a time.
  if (!project) {
    std::fprintf(stderr, "store failed: not stored\n");
    std::exit(1);
  }
  return seconds;
}

// Writes the project and session rows before the clock starts, so the time covers preparing the
// statement, the message rows and the commit.
double time_baseline(const StoreSessionRequest& request) {
  Scratch scratch;
  auto db = ormelk::db::open_database(scratch.path / "dovra.db");
  auto guard = ormelk::db::lock_connection(*db);
  SQLite::Database& c = guard.connection();
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES ('p', 'p', "
      "'/p', 'now', 'now')");
  SQLite::Statement session(c,
                            "INSERT INTO sessions (id, project_id, file_path, ai_tool, "
                            "created_at, indexed_at) VALUES (?, 'p', '/p/s.jsonl', 'x', 'now', "
                            "'now')");
  session.bind(1, request.session_id);
  session.exec();

  const auto start = Clock::now();
  // Takes the write lock at once instead of at the first insert. All rows share this transaction,
  // so the commit is paid for once.
  c.exec("BEGIN IMMEDIATE");
  SQLite::Statement insert(c, ormelk::bench::kBaselineMessageInsert);
  for (const ParsedMessage& m : request.messages) {
    ormelk::bench::insert_baseline_message(insert, request.session_id, m);
  }
  // Commits before the clock is read, so the cost of making the rows durable is part of the
  // figure.
  c.exec("COMMIT");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TRANSCRIPT.jsonl\n", argv[0]);
    return 2;
  }
  const fs::path transcript = fs::absolute(argv[1]);
  std::ifstream in(transcript, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const auto lines = ormelk::parser::split_transcript_lines(text);
  auto parser = ormelk::parser::create_parser("claude_code");
  ormelk::parser::ParsedSession parsed = parser->parse(lines.lines);

  StoreSessionRequest request;
  request.session_id = "bench-session";
  request.path = transcript;
  request.file_path = transcript.string();
  request.ai_tool = "claude_code";
  request.title = parsed.title;
  request.duration_ms = parsed.duration_ms;
  // A transcript without a start time gets a fixed one, so the stored row doesn't depend on when
  // the bench runs.
  request.created_at = parsed.started_at.value_or("2024-05-01T09:00:00+00:00");
  request.indexed_at = "2024-05-02T09:00:00+00:00";
  // Has to be read before the messages are moved into the request below, as the moved-from vector
  // no longer holds them.
  request.message_count = parsed.messages.size();
  request.has_code = parsed.has_code;
  request.has_errors = parsed.has_errors;
  request.file_size = static_cast<std::int64_t>(text.size());
  request.messages = std::move(parsed.messages);
  const double rows = static_cast<double>(request.messages.size());
  // A small transcript only draws a note on stderr; the run goes on and prints its figures.
  if (request.messages.size() < 100000) {
    std::fprintf(stderr, "note: only %zu message rows (want at least 100000)\n",
                 request.messages.size());
  }

  ormelk::runtime::Runtime rt(2);
  // Larger than any real time, so the first round always replaces it.
  double best_store = 1e300;
  double best_baseline = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    // Keeps the fastest of the rounds, as interference from the machine only adds time. The two
    // sides alternate, so a slow phase is likely to touch both.
    best_store = std::min(best_store, time_store(rt, request));
    best_baseline = std::min(best_baseline, time_baseline(request));
  }
  std::printf("rows: %.0f\n", rows);
  std::printf("store_parsed_session: %.0f rows/s\n", rows / best_store);
  std::printf("baseline (one prepared INSERT, one transaction): %.0f rows/s\n",
              rows / best_baseline);
  // Rates are the inverse of times, so the baseline's time goes on top. A store of 2 s against a
  // baseline of 1.5 s prints 0.750, meaning three quarters of the baseline's rows per second.
  std::printf("ratio store/baseline: %.3f\n", best_baseline / best_store);
  return 0;
}
