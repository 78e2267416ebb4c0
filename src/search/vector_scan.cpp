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
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"
#include "db/search_limit.hpp"
#include "search/search_error.hpp"
#include "search/vector_kernel.hpp"

namespace ormelk::search {
namespace {

using db::ProjectVectors;
using db::VectorChunk;

constexpr const char* kVersionSql =
    "SELECT file_id, version, stamp FROM memory_vector_version WHERE id = 1";
// The ORDER BY is the order of idx_memories_state, which the statement
// walks, so it costs no sort.
constexpr const char* kRowsSql =
    "SELECT me.memory_id, me.embedding, m.memory_type, m.state, m.confidence\n"
    "             FROM memory_embeddings me\n"
    "             JOIN memories m ON me.memory_id = m.id\n"
    "             WHERE m.project_id = ? AND m.state != 'removed'\n"
    "             ORDER BY m.state, m.confidence DESC, m.id";
// The same row of one memory, when it is one of the project's vector rows.
constexpr const char* kChangedRowSql =
    "SELECT me.memory_id, me.embedding, m.memory_type, m.state, m.confidence\n"
    "             FROM memory_embeddings me\n"
    "             JOIN memories m ON me.memory_id = m.id\n"
    "             WHERE m.project_id = ? AND m.state != 'removed' AND m.id = ?";
constexpr const char* kChangesSql =
    "SELECT version, memory_id, prior_stamp FROM memory_vector_changes\n"
    "             WHERE version > ? AND version <= ? ORDER BY version";

constexpr std::string_view kPrepareFailure = "Failed to prepare vector search: ";
constexpr std::string_view kExecuteFailure = "Failed to execute vector search: ";

// Rows per VectorChunk at most; a multiple of kVectorLanes.
constexpr std::size_t kChunkRows = 512;
static_assert(kChunkRows % kVectorLanes == 0);
// A memory_type text that names no kind; matches no kind filter.
constexpr auto kNoKind = static_cast<model::MemoryType>(0xff);
// Blocks scored per kernel call: their dot products stay in the first-level
// cache until they are ranked.
constexpr std::size_t kChunkBlocks = 64;
// Kept vectors are brought up to date from the rows that changed when these
// are at most this many or a sixteenth of the rows; else every row is read.
constexpr std::size_t kPatchRows = 256;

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
  db::VectorVersion version;
};

// The file's id, vector version and stamp as the transaction sees them;
// none without its row, or when the statement does not compile (SQLITE_ERROR)
// in a file without those columns, such as an older copy of the file
// restored into it while the service runs.
std::optional<Version> read_version(db::Connection& connection, const std::string& project_id) {
  try {
    return single_row(
        connection, kVersionSql, [&](SQLite::Statement& statement) -> std::optional<Version> {
          if (!statement.executeStep()) return std::nullopt;
          const SQLite::Column file = statement.getColumn(0);
          const SQLite::Column version = statement.getColumn(1);
          const SQLite::Column stamp = statement.getColumn(2);
          if (file.getType() != SQLITE_INTEGER || version.getType() != SQLITE_INTEGER ||
              stamp.getType() != SQLITE_INTEGER) {
            return std::nullopt;
          }
          return Version{std::to_string(file.getInt64()) + ':' + project_id,
                         {version.getInt64(), stamp.getInt64()}};
        });
  } catch (const base::ServiceError& error) {
    if (primary_sqlite_code(error) == SQLITE_ERROR) return std::nullopt;
    throw;
  }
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

// A vector row as read from the database.
struct Row {
  std::int64_t id = 0;
  model::MemoryType kind = kNoKind;
  float norm = 0.0F;
  std::vector<float> values;
  // Its place in the scan order besides the id, known (ordered) when its
  // state and confidence are of the kinds the schema asks for.
  std::uint8_t state = 0;
  double confidence = 0.0;
  bool ordered = false;
};

// The rank of a state in the scan order: the states sort as text, 'high' <
// 'low' < 'new'.
std::optional<std::uint8_t> state_rank(sqlite3_stmt* statement) {
  if (sqlite3_column_type(statement, 3) != SQLITE_TEXT) return std::nullopt;
  const std::string_view state(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, 3)));
  if (state == "high") return 0;
  if (state == "low") return 1;
  if (state == "new") return 2;
  return std::nullopt;
}

void read_row(sqlite3_stmt* statement, Row& row) {
  const std::span<const std::uint8_t> blob = blob_of(statement);
  const std::size_t count = blob.size() / 4;
  row.values.resize(count);
  for (std::size_t i = 0; i < count; ++i) row.values[i] = stored_float(blob.data() + 4 * i);
  row.id = sqlite3_column_int64(statement, 0);
  row.kind = kind_of(statement);
  row.norm = vector_norm(row.values);
  const std::optional<std::uint8_t> state = state_rank(statement);
  row.ordered = state && sqlite3_column_type(statement, 4) == SQLITE_FLOAT;
  row.state = state.value_or(0);
  row.confidence = row.ordered ? sqlite3_column_double(statement, 4) : 0.0;
}

// Where a row stands in the scan order: by state, then highest confidence,
// then id.
struct OrderKey {
  std::uint8_t state = 0;
  double confidence = 0.0;
  std::int64_t id = 0;
};

bool before(const OrderKey& a, const OrderKey& b) noexcept {
  if (a.state != b.state) return a.state < b.state;
  if (a.confidence != b.confidence) return a.confidence > b.confidence;
  return a.id < b.id;
}

OrderKey key_of(const Row& row) noexcept { return {row.state, row.confidence, row.id}; }

OrderKey key_of(const VectorChunk& chunk, std::size_t row) noexcept {
  return {chunk.states[row], chunk.confidences[row], chunk.ids[row]};
}

// Appends rows to one chunk, with their order keys.
class ChunkBuilder {
 public:
  ChunkBuilder(std::size_t dims, std::size_t rows)
      : dims_(dims), chunk_(std::make_shared<VectorChunk>()) {
    chunk_->ids.reserve(rows);
    chunk_->kinds.reserve(rows);
    chunk_->norms.reserve(rows);
    chunk_->states.reserve(rows);
    chunk_->confidences.reserve(rows);
    chunk_->blocks.reserve((rows + kVectorLanes - 1) / kVectorLanes * kVectorLanes * dims_);
  }

  std::size_t rows() const noexcept { return chunk_->rows(); }

  // A row read; `dims`, the float count of the rows that go in blocks, may
  // have been set (from 0) since the last row.
  void add(const Row& row, std::size_t dims) {
    dims_ = dims;
    const std::size_t at = start_row(row.id, row.kind, row.norm, row.state, row.confidence);
    if (!row.values.empty() && row.values.size() == dims_) {
      float* lane = lane_of(at);
      for (std::size_t d = 0; d < dims_; ++d) lane[d * kVectorLanes] = row.values[d];
    } else {
      chunk_->odd.push_back({at, row.values});
    }
  }

  // Row `row` of `from`; `odd` is its entry there when it is odd.
  void add(const VectorChunk& from, std::size_t row, const VectorChunk::Odd* odd) {
    const std::size_t at = start_row(from.ids[row], from.kinds[row], from.norms[row],
                                     from.states[row], from.confidences[row]);
    if (odd != nullptr) {
      chunk_->odd.push_back({at, odd->values});
      return;
    }
    float* lane = lane_of(at);
    const float* source =
        from.blocks.data() + row / kVectorLanes * kVectorLanes * dims_ + row % kVectorLanes;
    for (std::size_t d = 0; d < dims_; ++d) lane[d * kVectorLanes] = source[d * kVectorLanes];
  }

  std::shared_ptr<const VectorChunk> finish() {
    if (dims_ != 0) {
      chunk_->blocks.resize((rows() + kVectorLanes - 1) / kVectorLanes * kVectorLanes * dims_,
                            0.0F);
    }
    return std::move(chunk_);
  }

 private:
  std::size_t start_row(std::int64_t id, model::MemoryType kind, float norm, std::uint8_t state,
                        double confidence) {
    const std::size_t at = rows();
    chunk_->ids.push_back(id);
    chunk_->kinds.push_back(kind);
    chunk_->norms.push_back(norm);
    chunk_->states.push_back(state);
    chunk_->confidences.push_back(confidence);
    return at;
  }

  // Where value 0 of row `at` goes (value d is d * kVectorLanes further).
  float* lane_of(std::size_t at) {
    chunk_->blocks.resize((at / kVectorLanes + 1) * kVectorLanes * dims_, 0.0F);
    return chunk_->blocks.data() + at / kVectorLanes * kVectorLanes * dims_ + at % kVectorLanes;
  }

  std::size_t dims_;
  std::shared_ptr<VectorChunk> chunk_;
};

std::shared_ptr<ProjectVectors> load_rows(db::Connection& connection, const std::string& project_id,
                                          db::VectorVersion version) {
  auto out = std::make_shared<ProjectVectors>();
  ProjectVectors& v = *out;
  v.version = version;
  std::optional<ChunkBuilder> chunk;
  Row row;
  each_row(connection, project_id, [&](sqlite3_stmt* statement) {
    read_row(statement, row);
    v.patchable = v.patchable && row.ordered;
    if (v.dims == 0 && !row.values.empty()) v.dims = row.values.size();
    if (!chunk) chunk.emplace(v.dims, kChunkRows);
    chunk->add(row, v.dims);
    if (chunk->rows() == kChunkRows) {
      v.chunks.push_back(chunk->finish());
      chunk.reset();
    }
  });
  if (chunk) v.chunks.push_back(chunk->finish());
  return out;
}

// The memory ids noted for the versions after `from` up to `to`, at most
// `most` of them; none when there are more, when a version in between has
// no note (raised by something else, or its notes dropped as old), or when
// the first raise was not made from `from` itself: the file then came to
// `to` by another road, such as an older copy of it restored and changed
// since, and what changed since `from` is not noted anywhere.
std::optional<std::unordered_set<std::int64_t>> changed_ids(db::Connection& connection,
                                                            db::VectorVersion from, std::int64_t to,
                                                            std::size_t most) {
  const RawStatement prepared(connection, kChangesSql);
  sqlite3_stmt* statement = prepared.statement;
  sqlite3_bind_int64(statement, 1, from.number);
  sqlite3_bind_int64(statement, 2, to);
  std::unordered_set<std::int64_t> ids;
  std::int64_t versions = 0;
  std::int64_t last = from.number;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::int64_t version = sqlite3_column_int64(statement, 0);
    if (version == from.number + 1 && (sqlite3_column_type(statement, 2) != SQLITE_INTEGER ||
                                       sqlite3_column_int64(statement, 2) != from.stamp)) {
      return std::nullopt;
    }
    if (version != last) ++versions;
    last = version;
    ids.insert(sqlite3_column_int64(statement, 1));
    if (ids.size() > most) return std::nullopt;
  }
  if (rc != SQLITE_DONE) fail(kExecuteFailure, connection.getHandle(), rc);
  if (versions != to - from.number) return std::nullopt;
  return ids;
}

// The current rows of the memories `ids` that are among the project's
// vector rows, in scan order; none when one's place in the order is unknown.
std::optional<std::vector<Row>> changed_rows(db::Connection& connection,
                                             const std::string& project_id,
                                             const std::unordered_set<std::int64_t>& ids) {
  const RawStatement prepared(connection, kChangedRowSql);
  sqlite3_stmt* statement = prepared.statement;
  sqlite3_bind_text(statement, 1, project_id.data(), static_cast<int>(project_id.size()),
                    SQLITE_STATIC);
  std::vector<Row> rows;
  for (const std::int64_t id : ids) {
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 2, id);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER ||
          sqlite3_column_type(statement, 1) != SQLITE_BLOB) {
        continue;
      }
      read_row(statement, rows.emplace_back());
      if (!rows.back().ordered) return std::nullopt;
    }
    if (rc != SQLITE_DONE) fail(kExecuteFailure, connection.getHandle(), rc);
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return before(key_of(a), key_of(b)); });
  return rows;
}

// The float count of the first row that has floats (0: none), from which a
// load of all rows takes `dims`.
std::size_t first_width(const ProjectVectors& v) {
  for (const auto& chunk : v.chunks) {
    std::size_t odd = 0;
    for (std::size_t row = 0; row < chunk->rows(); ++row) {
      if (odd == chunk->odd.size() || chunk->odd[odd].row != row) return v.dims;
      if (!chunk->odd[odd].values.empty()) return chunk->odd[odd].values.size();
      ++odd;
    }
  }
  return 0;
}

// One row of the order a patch makes: kept (from a chunk, with its odd
// entry when it has one) or changed.
struct Source {
  const VectorChunk* chunk = nullptr;
  std::size_t row = 0;
  const VectorChunk::Odd* odd = nullptr;
  const Row* changed = nullptr;
};

// Chunks of about equal size, none over kChunkRows rows, holding `sources`
// in order.
void add_chunks(const std::vector<Source>& sources, std::size_t dims,
                std::vector<std::shared_ptr<const VectorChunk>>& out) {
  const std::size_t pieces = (sources.size() + kChunkRows - 1) / kChunkRows;
  std::size_t at = 0;
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    const std::size_t end = sources.size() * (piece + 1) / pieces;
    ChunkBuilder chunk(dims, end - at);
    for (; at < end; ++at) {
      const Source& s = sources[at];
      if (s.changed != nullptr) {
        chunk.add(*s.changed, dims);
      } else {
        chunk.add(*s.chunk, s.row, s.odd);
      }
    }
    out.push_back(chunk.finish());
  }
}

// The vectors at `version` made from `older` and the rows noted as changed
// since: the chunks the changes touch are made again, the others shared.
// None when they cannot be made so; the caller then reads every row.
std::shared_ptr<ProjectVectors> patch_rows(db::Connection& connection,
                                           const std::string& project_id,
                                           const ProjectVectors& older, db::VectorVersion version) {
  if (!older.patchable || older.version.number >= version.number) return nullptr;
  std::optional<std::unordered_set<std::int64_t>> ids;
  std::optional<std::vector<Row>> fresh;
  try {
    ids = changed_ids(connection, older.version, version.number,
                      std::max(kPatchRows, older.rows() / 16));
    if (ids) fresh = changed_rows(connection, project_id, *ids);
  } catch (const std::exception&) {
    // No readable table of changes: every row is read instead, and that
    // read fails as the scan does when the rows cannot be read.
    return nullptr;
  }
  if (!fresh) return nullptr;

  auto out = std::make_shared<ProjectVectors>();
  out->version = version;
  out->dims = older.dims;
  if (out->dims == 0) {
    for (const Row& row : *fresh) {
      if (!row.values.empty()) {
        out->dims = row.values.size();
        break;
      }
    }
  }
  // Each kept chunk takes the changed rows that sort before the next
  // chunk's first row; one that loses no row and gains none is shared.
  std::size_t next = 0;
  std::vector<Source> sources;
  for (std::size_t c = 0; c < older.chunks.size(); ++c) {
    const VectorChunk& chunk = *older.chunks[c];
    std::size_t end = fresh->size();
    if (c + 1 < older.chunks.size()) {
      const OrderKey bound = key_of(*older.chunks[c + 1], 0);
      end = next;
      while (end < fresh->size() && before(key_of((*fresh)[end]), bound)) ++end;
    }
    bool touched = end != next;
    for (std::size_t row = 0; !touched && row < chunk.rows(); ++row) {
      touched = ids->count(chunk.ids[row]) != 0;
    }
    if (!touched) {
      out->chunks.push_back(older.chunks[c]);
      continue;
    }
    sources.clear();
    std::size_t odd = 0;
    for (std::size_t row = 0; row < chunk.rows(); ++row) {
      const VectorChunk::Odd* odd_row = nullptr;
      if (odd < chunk.odd.size() && chunk.odd[odd].row == row) odd_row = &chunk.odd[odd++];
      if (ids->count(chunk.ids[row]) != 0) continue;
      const OrderKey kept = key_of(chunk, row);
      for (; next < end && before(key_of((*fresh)[next]), kept); ++next) {
        sources.push_back({nullptr, 0, nullptr, &(*fresh)[next]});
      }
      sources.push_back({&chunk, row, odd_row, nullptr});
    }
    for (; next < end; ++next) sources.push_back({nullptr, 0, nullptr, &(*fresh)[next]});
    add_chunks(sources, out->dims, out->chunks);
  }
  if (older.chunks.empty()) {
    sources.clear();
    for (const Row& row : *fresh) sources.push_back({nullptr, 0, nullptr, &row});
    add_chunks(sources, out->dims, out->chunks);
  }
  // Blocks of another width than a load of every row would choose: read
  // every row.
  const std::size_t width = first_width(*out);
  if (width != 0 && width != out->dims) return nullptr;
  return out;
}

std::vector<ScoredId> score_kept(const ProjectVectors& v, MemoryTypes types,
                                 const QueryVector& query, std::uint64_t keep) {
  TopScored top(keep);
  const bool blocks_match = !query.values.empty() && query.values.size() == v.dims;
  std::array<float, kChunkBlocks * kVectorLanes> dots{};
  std::int64_t place = 0;
  for (const auto& held : v.chunks) {
    const VectorChunk& chunk = *held;
    const std::size_t rows = chunk.rows();
    // A chunk made before any row had floats holds no blocks.
    const std::size_t held_blocks =
        blocks_match ? chunk.blocks.size() / (kVectorLanes * v.dims) : 0;
    std::size_t odd = 0;
    for (std::size_t first = 0; first < rows; first += kChunkBlocks * kVectorLanes) {
      const std::size_t last = std::min(rows, first + kChunkBlocks * kVectorLanes);
      const std::size_t first_block = first / kVectorLanes;
      if (held_blocks > first_block) {
        const std::size_t blocks =
            std::min((last - first + kVectorLanes - 1) / kVectorLanes, held_blocks - first_block);
        dot_blocks(query.values.data(), v.dims, chunk.blocks.data() + first * v.dims, blocks,
                   dots.data());
      }
      for (std::size_t row = first; row < last; ++row, ++place) {
        const bool is_odd = odd < chunk.odd.size() && chunk.odd[odd].row == row;
        const std::int64_t tie = types.empty() ? place : chunk.ids[row];
        float score = 0.0F;
        if (is_odd) {
          score = cosine_of_values(query, chunk.odd[odd].values);
          ++odd;
        } else if (blocks_match) {
          score = cosine_from_dot(dots[row - first], query.norm, chunk.norms[row]);
        }
        if (wanted(types, chunk.kinds[row])) top.offer(score, chunk.ids[row], tie);
      }
    }
  }
  return top.take();
}

// Ends a load that did not publish.
class LoadClaim {
 public:
  LoadClaim(db::VectorCache& cache, const std::string& project)
      : cache_(cache), project_(project) {}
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
  db::VectorCache& cache_;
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
                                           db::VectorCache& cache) {
  const ReadScope scope(connection);
  const std::optional<Version> version = read_version(connection, project_id);
  // Reading every row once costs what the project holds, not what the
  // query asks for, so it runs outside the search's time budget.
  if (!version) {
    const db::UnbudgetedRead unbudgeted(connection);
    return scan_rows(connection, project_id, types, query, keep);
  }
  db::VectorCacheLookup found = cache.lookup(version->key, version->version);
  if (found.vectors) return score_kept(*found.vectors, types, query, keep);
  const db::UnbudgetedRead unbudgeted(connection);
  if (!found.load) return scan_rows(connection, project_id, types, query, keep);
  LoadClaim claim(cache, version->key);
  std::shared_ptr<const ProjectVectors> loaded;
  if (found.older) loaded = patch_rows(connection, project_id, *found.older, version->version);
  found.older.reset();  // before a load of every row, which needs the room
  if (!loaded) loaded = load_rows(connection, project_id, version->version);
  claim.publish(loaded);
  return score_kept(*loaded, types, query, keep);
}

}  // namespace ormelk::search
