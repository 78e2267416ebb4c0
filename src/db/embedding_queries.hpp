// The statements of the embedding back-fill: the memories that have no
// stored vector, and the vector row of one memory.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ormelk::db {

// One memory to embed.
struct MemoryToEmbed {
  std::int64_t id = 0;
  std::string title;
  std::string content;
};

// Every memory of every project that is not 'removed' and has no row in
// memory_embeddings, in the order SQLite returns them. A row whose id is no
// integer or whose title or content is no text is left out. Throws
// SQLite::Exception (with SQLite's own message) when the statement cannot be
// prepared or stepped.
std::vector<MemoryToEmbed> find_memories_without_embeddings(SQLite::Database& connection);

// "INSERT OR REPLACE INTO memory_embeddings (memory_id, embedding) VALUES (?, ?)".
// Throws SQLite::Exception with SQLite's message (a memory that is gone
// fails on its foreign key).
void store_memory_embedding(SQLite::Database& connection, std::int64_t memory_id,
                            std::span<const std::uint8_t> blob);

}  // namespace ormelk::db
