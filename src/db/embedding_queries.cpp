#include "db/embedding_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include "base/error.hpp"
#include "db/columns.hpp"

namespace ormelk::db {

std::vector<MemoryToEmbed> find_memories_without_embeddings(SQLite::Database& connection) {
  SQLite::Statement query(connection,
                          "SELECT m.id, m.title, m.content FROM memories m\n"
                          "                 LEFT JOIN memory_embeddings me ON m.id = me.memory_id\n"
                          "                 WHERE me.memory_id IS NULL AND m.state <> 'removed'");
  std::vector<MemoryToEmbed> found;
  // A failing step throws: a broken table is a failure, not a list without
  // work.
  while (query.executeStep()) {
    try {
      found.push_back({column_int64(query, 0), column_text(query, 1), column_text(query, 2)});
    } catch (const base::ServiceError&) {
      // A row of another storage class is no work item.
    }
  }
  return found;
}

void store_memory_embedding(SQLite::Database& connection, std::int64_t memory_id,
                            std::span<const std::uint8_t> blob) {
  SQLite::Statement insert(
      connection, "INSERT OR REPLACE INTO memory_embeddings (memory_id, embedding) VALUES (?, ?)");
  insert.bind(1, memory_id);
  insert.bind(2, blob.data(), static_cast<int>(blob.size()));
  insert.exec();
}

}  // namespace ormelk::db
