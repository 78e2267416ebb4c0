// The hybrid memory search route on a project of many memories, each with a
// random 384-dimension vector, beside two baselines measured in the same
// run: the route's full-text statement run by the sqlite3 shell on the same
// database, and a flat dot-product scan over the same vectors held in one
// array. Prints p50 and p99 of each and their ratios.
//
// Usage: bench_memory_search [MEMORIES (100000)] [ROUNDS (200)]
//        bench_memory_search --prepare HOME [MEMORIES (100000)] [ROUNDS (200)]
//
// The route runs in process through the router (no socket); its query
// vector is a fixed random one, so the figure is the search and not the
// sentence model.
//
// --prepare leaves the database in HOME/.dovra/dovra.db and the generated
// tiny sentence model (hidden size 384) in HOME's hub cache for a service
// started with that HOME (bench/memory_search_load.sh), measures only the
// two baselines, and ends with one line for scripts:
//   baselines scan_p50 scan_p99 shell_p50 shell_p99

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/routes/build_router.hpp"
#include "config/file.hpp"
#include "db/database.hpp"
#include "embeddings/vector_blob.hpp"
#include "platform/child_groups.hpp"
#include "runtime/runtime.hpp"
#include "support/tiny_bert.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Vectors lie end to end in one flat array, so vector i starts at i * kDims. fill and scan_rounds
// both rely on this stride.
constexpr std::size_t kDims = 384;
// Words run from w0 to w1999. Each memory draws 24 of them, so one given word turns up in about
// 1.2% of the memories, roughly 1,200 of 100,000.
constexpr std::size_t kVocabulary = 2000;
// Sizes the baselines only: both keep the best 3 * 20 = 60. The route's request body carries no
// limit, and the printed labels spell out 20 and 60 as plain text, so a change here has to be
// matched there.
constexpr int kLimit = 20;

std::string word(std::size_t i) { return "w" + std::to_string(i); }

// Draws every component from a normal distribution, which favours no direction, then divides by
// the length. With length 1, the dot product of two such vectors is their cosine similarity.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  float sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

// Fills project "p" with `count` memories (title of 4 words, content of 20
// words from the vocabulary) and their vectors; gives the vectors.
std::vector<float> fill(SQLite::Database& c, std::size_t count, std::mt19937& rng) {
  // The memories below name project 'p' and session 's'. The route's request and the shell's
  // statement both filter on 'p', so the id has to stay the same in all three.
  c.exec(
      "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
      "VALUES ('p', 'P', '/bench/p', 't', 't');"
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) "
      "VALUES ('s', 'p', '/bench/p/s.jsonl', 'claude-code', 't', 't')");
  std::uniform_int_distribution<std::size_t> pick(0, kVocabulary - 1);
  std::vector<float> all;
  // Reserved up front because 100,000 vectors of 384 floats take about 154 MB, and growing step by
  // step would copy them again and again.
  all.reserve(count * kDims);
  // One transaction around all the inserts; without it SQLite would commit every row by itself. If
  // an exception leaves the loop before commit, the destructor rolls everything back.
  SQLite::Transaction transaction(c);
  SQLite::Statement memory(c,
                           "INSERT INTO memories (project_id, session_id, memory_type, title, "
                           "content, confidence, extracted_at) VALUES ('p', 's', 'fact', ?, ?, "
                           "0.5, '2026-01-01T00:00:00+00:00')");
  SQLite::Statement vector(c, "INSERT INTO memory_embeddings (memory_id, embedding) VALUES (?, ?)");
  for (std::size_t i = 0; i < count; ++i) {
    std::string title, content;
    for (int w = 0; w < 4; ++w) title += word(pick(rng)) + " ";
    for (int w = 0; w < 20; ++w) content += word(pick(rng)) + " ";
    memory.bind(1, title);
    memory.bind(2, content);
    memory.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // statements are reset before the next round binds them again.
    memory.reset();
    const std::vector<float> v = random_unit(rng);
    // The same vector goes into the array and into the table, so the flat scan and the route
    // search identical data.
    all.insert(all.end(), v.begin(), v.end());
    const auto blob = ormelk::embeddings::encode_embedding_blob(v);
    // The rowid of the memory inserted just above links the vector to it. It has to be read before
    // another insert on this connection changes it.
    vector.bind(1, c.getLastInsertRowid());
    vector.bind(2, blob.data(), static_cast<int>(blob.size()));
    vector.exec();
    vector.reset();
  }
  transaction.commit();
  return all;
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

// Sorts its own copy and picks the nearest rank. With 200 times, p50 is index 0.5 * 199 + 0.5 =
// 100 and p99 is 0.99 * 199 + 0.5 = 197.51, cut to 197. It needs at least one time, since size() -
// 1 wraps round on an empty list.
Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  return {at(0.50), at(0.99)};
}

// Sends the queries one after another, each waiting for the answer before the next starts, so the
// times are latencies without competing requests.
std::vector<double> route_rounds(const ormelk::api::Router& router, ormelk::runtime::Runtime& rt,
                                 const std::vector<std::string>& queries) {
  std::vector<double> ms;
  for (const std::string& q : queries) {
    // Built anew for each query because handle takes it by move. Building it and serialising the
    // body happen before the clock starts.
    ormelk::api::HttpRequest request;
    request.method = "POST";
    request.target = "/api/memories/search";
    request.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"query", q}, {"project_id", "p"}}.dump();
    const auto start = Clock::now();
    const auto response = rt.block_on(router.handle(std::move(request)));
    ms.push_back(Millis(Clock::now() - start).count());
    // Any answer other than 200 ends the run, so a quick error reply can't pass for a fast search.
    if (response.status != 200) {
      std::fprintf(stderr, "route answered %u: %s\n", response.status, response.body.c_str());
      std::exit(1);
    }
  }
  return ms;
}

// The full-text statement of the route's first stage (pool of 3 × limit),
// once per query, timed by the shell itself.
std::vector<double> shell_rounds(const fs::path& db, const fs::path& dir,
                                 const std::vector<std::string>& queries) {
  const fs::path script = dir / "fts.sql";
  {
    // The inner block closes the stream, which flushes the script to disk before the shell reads
    // it.
    std::ofstream out(script);
    // Result rows go to /dev/null, while the timer lines are read back from times.txt, so the
    // shell must still print those to its standard output.
    out << ".timer on\n.output /dev/null\n";
    for (const std::string& q : queries) {
      // The word is pasted into the SQL as it is, which holds while word() yields only letters and
      // digits. The star makes it a prefix search, so cost varies by query: w1500 matches one
      // word, but w15 matches w15, w150 to w159 and w1500 to w1599, 111 in all.
      out << "SELECT m.id, m.project_id, m.session_id, m.memory_type, m.title, m.content, "
             "m.context, m.tags, m.confidence, m.is_validated, m.extracted_at, m.file_reference, "
             "m.state FROM memories m JOIN memories_fts ON m.id = memories_fts.rowid WHERE "
             "memories_fts MATCH '"
          << q << "*' AND m.state != 'removed' AND m.project_id = 'p' ORDER BY "
          << "bm25(memories_fts) LIMIT " << 3 * kLimit << ";\n";
    }
  }
  const fs::path times = dir / "times.txt";
  // The paths stand in single quotes, so they may contain spaces but no single quote. Error
  // messages land in times.txt with the timings.
  const std::string command =
      "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + times.string() + "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 shell failed\n");
    std::exit(1);
  }
  std::vector<double> ms;
  std::ifstream in(times);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 15 characters long and stod stops at the space after the number, so "Run Time:
    // real 0.004 user ..." gives 4 ms. Lines of any other form are skipped.
    if (line.rfind("Run Time: real ", 0) == 0) ms.push_back(std::stod(line.substr(15)) * 1000.0);
  }
  return ms;
}

// Scores every vector in each round, with no index and no database. The query is the same each
// time, so the spread between rounds comes from the machine and not from the data.
std::vector<double> scan_rounds(const std::vector<float>& all, std::size_t count,
                                const std::vector<float>& query, std::size_t rounds) {
  std::vector<double> ms;
  std::vector<float> scores(count);
  // Writing a score to a volatile after each round keeps the compiler from dropping the scan as
  // unused work.
  volatile float sink = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const float* v = all.data() + i * kDims;
      float dot = 0;
      for (std::size_t d = 0; d < kDims; ++d) dot += query[d] * v[d];
      scores[i] = dot;
    }
    // Orders only the best 60 scores and leaves the rest unsorted. It needs at least 60 memories,
    // or the middle iterator would lie past the end.
    std::partial_sort(scores.begin(), scores.begin() + 3 * kLimit, scores.end(),
                      std::greater<float>());
    ms.push_back(Millis(Clock::now() - start).count());
    sink = sink + scores[0];
  }
  return ms;
}

// A ratio above 1 means the route is slower than this baseline: 12 ms against 4 ms prints 3.00.
void print(const char* name, const Figures& f, const Figures& route) {
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms  route/this p50 %6.2f  p99 %6.2f\n", name, f.p50,
              f.p99, route.p50 / f.p50, route.p99 / f.p99);
}

// The database and model for a service run, and the baselines beside it.
int prepare(const fs::path& home, std::size_t count, std::size_t rounds) {
  // Same seed and same order of draws as in main, so equal counts give the same vectors, words and
  // queries in both modes.
  std::mt19937 rng(42);
  const fs::path db_path = home / ".dovra" / "dovra.db";
  std::vector<float> all;
  {
    auto database = ormelk::db::open_database(db_path);
    auto guard = ormelk::db::lock_connection(*database);
    const auto start = Clock::now();
    all = fill(guard.connection(), count, rng);
    std::printf("filled %zu memories with %zu-dimension vectors in %.1f s\n", count, kDims,
                std::chrono::duration<double>(Clock::now() - start).count());
    // Moves the write-ahead log into the database file and empties the log. The block then
    // releases the guard and the database before the shell opens the file.
    guard.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ormelk::testing::TinyBertOptions options;
  options.layers = 1;
  options.padding_fixed = 24;
  options.truncation = 24;
  ormelk::testing::make_tiny_bert(options).install_in_hub_cache(home);

  const std::vector<float> query = random_unit(rng);
  std::vector<std::string> queries;
  std::uniform_int_distribution<std::size_t> pick(0, kVocabulary - 1);
  for (std::size_t i = 0; i < rounds; ++i) queries.push_back(word(pick(rng)));
  const fs::path scratch = home / "bench-scratch";
  fs::create_directories(scratch);
  const Figures shell = percentiles(shell_rounds(db_path, scratch, queries));
  const Figures scan = percentiles(scan_rounds(all, count, query, rounds));
  // Removes only the shell's script and timings; the database and the model stay in home for the
  // service.
  fs::remove_all(scratch);
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms\n", "flat dot-product scan + top 60", scan.p50,
              scan.p99);
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms\n", "sqlite3 shell, same FTS statement", shell.p50,
              shell.p99);
  std::printf("baselines %.3f %.3f %.3f %.3f\n", scan.p50, scan.p99, shell.p50, shell.p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--prepare") {
    return prepare(argv[2], argc > 3 ? std::stoul(argv[3]) : 100000,
                   argc > 4 ? std::stoul(argv[4]) : 200);
  }
  // The count has to be at least 60 for the scan's partial sort, and rounds at least 1 for the
  // percentiles.
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t rounds = argc > 2 ? std::stoul(argv[2]) : 200;
  // The process id in the name keeps runs at the same time out of each other's folder.
  const fs::path dir =
      fs::temp_directory_path() / ("memory-search-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(42);

  auto database = ormelk::db::open_database(dir / "dovra.db");
  std::vector<float> all;
  {
    // The guard lives only in this block, so the connection is unlocked again before the route
    // uses the same database.
    auto guard = ormelk::db::lock_connection(*database);
    const auto start = Clock::now();
    all = fill(guard.connection(), count, rng);
    std::printf("filled %zu memories with %zu-dimension vectors in %.1f s\n", count, kDims,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  const std::vector<float> query = random_unit(rng);
  std::vector<std::string> queries;
  std::uniform_int_distribution<std::size_t> pick(0, kVocabulary - 1);
  for (std::size_t i = 0; i < rounds; ++i) queries.push_back(word(pick(rng)));

  ormelk::config::save_config(dir / "config.toml", ormelk::config::default_config());
  ormelk::api::AppState state{
      dir / "config.toml",
      std::nullopt,
      ormelk::runtime::make_broadcast<ormelk::model::SharedAppEvent>(
          ormelk::model::kEventChannelCapacity),
      ormelk::runtime::make_broadcast<ormelk::model::SharedAiEvent>(
          ormelk::model::kEventChannelCapacity),
      ormelk::ai::AiTaskQueue{std::make_shared<ormelk::platform::ChildGroups>()},
      ormelk::store::SessionStore::db(database)};
  // Ignores the text and hands back the vector that the flat scan also uses, so no model runs
  // inside the timed requests.
  state.query_embedder = [query](std::string_view) {
    return ormelk::embeddings::TextResult<ormelk::embeddings::EmbeddingVector>::success(query);
  };
  ormelk::runtime::Runtime rt(2);
  // The first name equals the Host header that route_rounds sends.
  const auto router = ormelk::api::build_router(state, ormelk::api::HostNames{"127.0.0.1", "b"});

  // Warm-up of up to five queries whose times are thrown away. The min keeps the range inside the
  // list when fewer rounds were asked for.
  route_rounds(router, rt, {queries.begin(), queries.begin() + std::min<std::size_t>(5, rounds)});
  const Figures route = percentiles(route_rounds(router, rt, queries));
  // The shell is a separate process, but fill has committed, so it sees all the rows although the
  // database is still open here.
  const Figures shell = percentiles(shell_rounds(dir / "dovra.db", dir, queries));
  const Figures scan = percentiles(scan_rounds(all, count, query, rounds));

  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms\n", "hybrid search route (limit 20)", route.p50,
              route.p99);
  print("sqlite3 shell, same FTS statement", shell, route);
  print("flat dot-product scan", scan, route);
  database.reset();
  fs::remove_all(dir);
  return 0;
}
