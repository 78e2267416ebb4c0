#include "search/vector_scan.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "db/search_limit.hpp"
#include "search/search_error.hpp"
#include "search/vector_kernel.hpp"

namespace ormelk::search {
namespace {

constexpr const char* kVersionSql =
    "SELECT file_id, version FROM memory_vector_version WHERE id = 1";
// The ORDER BY is the order of idx_memories_state, which the statement
// walks, so it costs no sort.
constexpr const char* kRowsSql =
    "SELECT me.memory_id, me.embedding, m.memory_type\n"
    "             FROM memory_embeddings me\n"
    "             JOIN memories m ON me.memory_id = m.id\n"
    "             WHERE m.project_id = ? AND m.state != 'removed'\n"
    "             ORDER BY m.state, m.confidence DESC, m.id";
constexpr const char* kRowCountSql =
    "SELECT COUNT(*) FROM memories WHERE project_id = ? AND state != 'removed'";

constexpr std::string_view kPrepareFailure = "Failed to prepare vector search: ";
constexpr std::string_view kExecuteFailure = "Failed to execute vector search: ";

// A memory_type text that names no kind; matches no kind filter.
constexpr auto kNoKind = static_cast<model::MemoryType>(0xff);
// Blocks scored per kernel call: their dot products stay in the first-level
// cache until they are ranked.
constexpr std::size_t kChunkBlocks = 64;

[[noreturn]] void fail(std::string_view prefix, sqlite3* handle, int rc) {
  throw_search_error(prefix, db::database_error(handle, rc));
}

// A statement of this connection for one scan, finalized with it.
struct RawStatement {
  explicit RawStatement(SQLite::Database& connection, const char* sql) {
    sqlite3* handle = connection.getHandle();
    const int rc = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      fail(kPrepareFailure, handle, rc);
    }
  }
  ~RawStatement() { sqlite3_finalize(statement); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  sqlite3_stmt* statement = nullptr;
};

// The one-row statements go through the connection's kept statements.
template <class F>
auto single_row(db::Connection& connection, const char* sql, F&& read) {
  std::optional<db::StatementLease> lease;
  try {
    lease.emplace(connection, sql);
  } catch (const std::exception& error) {
    throw_search_error(kPrepareFailure, error);
  }
  try {
    return read(**lease);
  } catch (const std::exception& error) {
    throw_search_error(kExecuteFailure, error);
  }
}

// A read transaction for the scan unless the caller has one open; ended
// (rolled back: it wrote nothing) when the scan ends.
class ReadScope {
 public:
  explicit ReadScope(SQLite::Database& connection) : connection_(connection) {
    sqlite3* handle = connection.getHandle();
    if (sqlite3_get_autocommit(handle) == 0) return;
    const int rc = sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(kExecuteFailure, handle, rc);
    began_ = true;
  }
  ~ReadScope() {
    if (began_) db::rollback_open_transaction(connection_);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  SQLite::Database& connection_;
  bool began_ = false;
};

struct Version {
  std::string key;  // of the file and project in the cache
  std::int64_t version = 0;
};

// The file's id and vector version as the transaction sees them; none
// without its row.
std::optional<Version> read_version(db::Connection& connection, const std::string& project_id) {
  return single_row(
      connection, kVersionSql, [&](SQLite::Statement& statement) -> std::optional<Version> {
        if (!statement.executeStep()) return std::nullopt;
        const SQLite::Column file = statement.getColumn(0);
        const SQLite::Column version = statement.getColumn(1);
        if (file.getType() != SQLITE_INTEGER || version.getType() != SQLITE_INTEGER) {
          return std::nullopt;
        }
        return Version{std::to_string(file.getInt64()) + ':' + project_id, version.getInt64()};
      });
}

// An upper bound of the project's vector rows, to size the kept arrays once.
std::size_t count_rows(db::Connection& connection, const std::string& project_id) {
  return single_row(connection, kRowCountSql, [&](SQLite::Statement& statement) {
    statement.bindNoCopy(1, project_id);
    if (!statement.executeStep()) return std::size_t{0};
    return static_cast<std::size_t>(std::max<std::int64_t>(0, statement.getColumn(0).getInt64()));
  });
}

model::MemoryType kind_of(sqlite3_stmt* statement) {
  const auto* text = sqlite3_column_text(statement, 2);
  if (text == nullptr) return kNoKind;
  const std::string_view name(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
  return model::parse_memory_type(name).value_or(kNoKind);
}

bool wanted(MemoryTypes types, model::MemoryType kind) {
  return types.empty() || std::find(types.begin(), types.end(), kind) != types.end();
}

std::span<const std::uint8_t> blob_of(sqlite3_stmt* statement) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 1));
  const int bytes = sqlite3_column_bytes(statement, 1);
  if (data == nullptr || bytes <= 0) return {};
  return {data, static_cast<std::size_t>(bytes)};
}

// Steps the project's vector rows, calling row(statement) for each whose id
// is an INTEGER and embedding a BLOB.
template <class F>
void each_row(db::Connection& connection, const std::string& project_id, F&& row) {
  const RawStatement prepared(connection, kRowsSql);
  sqlite3_stmt* statement = prepared.statement;
  sqlite3_bind_text(statement, 1, project_id.data(), static_cast<int>(project_id.size()),
                    SQLITE_STATIC);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER ||
        sqlite3_column_type(statement, 1) != SQLITE_BLOB) {
      continue;
    }
    row(statement);
  }
  if (rc != SQLITE_DONE) fail(kExecuteFailure, connection.getHandle(), rc);
}

// Scores each row as it is read, keeping nothing.
std::vector<ScoredId> scan_rows(db::Connection& connection, const std::string& project_id,
                                MemoryTypes types, const QueryVector& query, std::uint64_t keep) {
  TopScored top(keep);
  std::int64_t place = 0;
  each_row(connection, project_id, [&](sqlite3_stmt* statement) {
    const std::int64_t id = sqlite3_column_int64(statement, 0);
    const std::int64_t tie = types.empty() ? place++ : id;
    if (!wanted(types, kind_of(statement))) return;
    top.offer(cosine_similarity(query, blob_of(statement)), id, tie);
  });
  return top.take();
}

std::shared_ptr<ProjectVectors> load_rows(db::Connection& connection, const std::string& project_id,
                                          std::int64_t version) {
  auto out = std::make_shared<ProjectVectors>();
  ProjectVectors& v = *out;
  v.version = version;
  const auto estimate =
      static_cast<std::size_t>(std::max<std::int64_t>(0, count_rows(connection, project_id)));
  v.ids.reserve(estimate);
  v.kinds.reserve(estimate);
  v.norms.reserve(estimate);
  std::vector<float> values;
  each_row(connection, project_id, [&](sqlite3_stmt* statement) {
    const std::span<const std::uint8_t> blob = blob_of(statement);
    const std::size_t count = blob.size() / 4;
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = stored_float(blob.data() + 4 * i);
    const std::size_t row = v.ids.size();
    v.ids.push_back(sqlite3_column_int64(statement, 0));
    v.kinds.push_back(kind_of(statement));
    v.norms.push_back(vector_norm(values));
    if (v.dims == 0 && count > 0) {
      v.dims = count;
      v.blocks.reserve((std::max(estimate, row + 1) + kVectorLanes - 1) / kVectorLanes *
                       kVectorLanes * v.dims);
    }
    if (v.dims != 0) v.blocks.resize((row / kVectorLanes + 1) * kVectorLanes * v.dims, 0.0F);
    if (count != 0 && count == v.dims) {
      float* block = v.blocks.data() + row / kVectorLanes * kVectorLanes * v.dims;
      const std::size_t lane = row % kVectorLanes;
      for (std::size_t d = 0; d < count; ++d) block[d * kVectorLanes + lane] = values[d];
    } else {
      v.odd.push_back({row, values});
    }
  });
  return out;
}

std::vector<ScoredId> score_kept(const ProjectVectors& v, MemoryTypes types,
                                 const QueryVector& query, std::uint64_t keep) {
  TopScored top(keep);
  const std::size_t rows = v.ids.size();
  const bool blocks_match = !query.values.empty() && query.values.size() == v.dims;
  std::array<float, kChunkBlocks * kVectorLanes> dots{};
  std::size_t odd = 0;
  for (std::size_t first = 0; first < rows; first += kChunkBlocks * kVectorLanes) {
    const std::size_t last = std::min(rows, first + kChunkBlocks * kVectorLanes);
    if (blocks_match) {
      const std::size_t blocks = (last - first + kVectorLanes - 1) / kVectorLanes;
      dot_blocks(query.values.data(), v.dims, v.blocks.data() + first * v.dims, blocks,
                 dots.data());
    }
    for (std::size_t row = first; row < last; ++row) {
      const bool is_odd = odd < v.odd.size() && v.odd[odd].row == row;
      const std::int64_t tie = types.empty() ? static_cast<std::int64_t>(row) : v.ids[row];
      float score = 0.0F;
      if (is_odd) {
        score = cosine_of_values(query, v.odd[odd].values);
        ++odd;
      } else if (blocks_match) {
        score = cosine_from_dot(dots[row - first], query.norm, v.norms[row]);
      }
      if (wanted(types, v.kinds[row])) top.offer(score, v.ids[row], tie);
    }
  }
  return top.take();
}

// Ends a load that did not publish.
class LoadClaim {
 public:
  LoadClaim(VectorCache& cache, const std::string& project) : cache_(cache), project_(project) {}
  ~LoadClaim() {
    if (!done_) cache_.abandon(project_);
  }
  LoadClaim(const LoadClaim&) = delete;
  LoadClaim& operator=(const LoadClaim&) = delete;
  void publish(std::shared_ptr<const ProjectVectors> vectors) {
    done_ = true;
    cache_.publish(project_, std::move(vectors));
  }

 private:
  VectorCache& cache_;
  const std::string& project_;
  bool done_ = false;
};

}  // namespace

bool TopScored::better(const Entry& a, const Entry& b) noexcept {
  return a.key != b.key ? a.key > b.key : a.tie < b.tie;
}

void TopScored::offer(float score, std::int64_t id, std::int64_t tie) {
  if (keep_ == 0) return;
  const Entry entry{std::isnan(score) ? -std::numeric_limits<float>::infinity() : score, tie, id,
                    score};
  if (heap_.size() < keep_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), better);
  } else if (better(entry, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = entry;
    std::push_heap(heap_.begin(), heap_.end(), better);
  }
}

std::vector<ScoredId> TopScored::take() {
  std::sort_heap(heap_.begin(), heap_.end(), better);
  std::vector<ScoredId> out;
  out.reserve(heap_.size());
  for (const Entry& e : heap_) out.push_back({e.score, e.id});
  heap_.clear();
  return out;
}

std::vector<ScoredId> scan_project_vectors(db::Connection& connection,
                                           const std::string& project_id, MemoryTypes types,
                                           const QueryVector& query, std::uint64_t keep,
                                           VectorCache& cache) {
  const ReadScope scope(connection);
  const std::optional<Version> version = read_version(connection, project_id);
  // Reading every row once costs what the project holds, not what the
  // query asks for, so it runs outside the search's time budget.
  if (!version) {
    const db::UnbudgetedRead unbudgeted(connection);
    return scan_rows(connection, project_id, types, query, keep);
  }
  const VectorCacheLookup found = cache.lookup(version->key, version->version);
  if (found.vectors) return score_kept(*found.vectors, types, query, keep);
  const db::UnbudgetedRead unbudgeted(connection);
  if (!found.load) return scan_rows(connection, project_id, types, query, keep);
  LoadClaim claim(cache, version->key);
  const std::shared_ptr<const ProjectVectors> loaded =
      load_rows(connection, project_id, version->version);
  claim.publish(loaded);
  return score_kept(*loaded, types, query, keep);
}

}  // namespace ormelk::search
