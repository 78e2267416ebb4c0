// Project look-up by path: a path of 30,000 separators (60 KB, as a query
// string of the resolve route can carry) beside a short path, on the same
// database of stored projects, in the same run. Prints the time per look-up
// of each, their ratio, and the process's peak resident memory before and
// after the long look-ups.
//
// Usage: bench_project_lookup [PROJECTS]   (default 1000)

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/project_lookup.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh folder for one database, removed on destruction.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = "/tmp/ormelk-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() { fs::remove_all(path); }
};

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void add_projects(ormelk::db::Database& db, int count) {
  auto guard = ormelk::db::lock_connection(db);
  SQLite::Database& c = guard.connection();
  SQLite::Transaction transaction(c);
  SQLite::Statement insert(c,
                           "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                           "VALUES (?, 'p', ?, 'now', 'now')");
  for (int i = 0; i < count; ++i) {
    insert.reset();
    insert.bind(1, "p" + std::to_string(i));
    insert.bind(2, "/home/bench/projects/p" + std::to_string(i));
    insert.exec();
  }
  transaction.commit();
}

// Median seconds per look-up of `path` over `rounds` runs; exits when the
// answer is not `expected` ("none" for no project).
double time_lookup(ormelk::db::Database& db, const std::string& path, const std::string& expected,
                   int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    std::string got;
    try {
      const std::optional<ormelk::db::ProjectMatch> match =
          ormelk::db::find_project_by_path(*db.reader, path);
      got = match ? match->id : "none";
    } catch (const ormelk::base::ServiceError& error) {
      got = "error: " + error.detail();
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (got != expected) {
      std::fprintf(stderr, "bench_project_lookup: got %s, expected %s\n", got.c_str(),
                   expected.c_str());
      std::exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int projects = argc > 1 ? std::atoi(argv[1]) : 1000;
  Scratch scratch;
  auto db = ormelk::db::open_database(scratch.path / "dovra.db");
  add_projects(*db, projects);

  const std::string target = "/home/bench/projects/p" + std::to_string(projects / 2);
  const std::string short_path = target + "/src/lib";
  std::string long_path = target;
  std::string long_miss = "/srv/elsewhere";
  for (int i = 0; i < 30000; ++i) {
    long_path += "/x";
    long_miss += "/x";
  }
  const std::string id = "p" + std::to_string(projects / 2);

  const double short_s = time_lookup(*db, short_path, id, 200);
  const long peak_before = peak_kib();
  const double long_s = time_lookup(*db, long_path, id, 20);
  const double miss_s = time_lookup(*db, long_miss, "none", 20);
  const long peak_after = peak_kib();

  std::printf("find_project_by_path, %d stored projects, median of the runs\n", projects);
  std::printf("short path (%zu B): %.1f us\n", short_path.size(), short_s * 1e6);
  std::printf("60 KB path, 30,000 separators, found (%zu B): %.1f us | ratio to short %.2f\n",
              long_path.size(), long_s * 1e6, long_s / short_s);
  std::printf("60 KB path, 30,000 separators, no project (%zu B): %.1f us | ratio to short %.2f\n",
              long_miss.size(), miss_s * 1e6, miss_s / short_s);
  std::printf("peak resident memory: %ld KiB before the long paths, %ld KiB after (+%ld KiB)\n",
              peak_before, peak_after, peak_after - peak_before);
  return 0;
}
