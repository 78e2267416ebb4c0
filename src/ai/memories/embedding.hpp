// The background embedding of one stored memory.
//
// Best effort and detached: the extraction run that starts it neither waits
// for it nor learns its outcome. A failure leaves the memory without a
// vector (logged at debug); later refreshes fill such memories in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "db/database.hpp"

namespace ormelk::ai {

// Blocking: one text's vector, or the failure text.
using MemoryEmbedder =
    std::function<std::variant<std::vector<float>, std::string>(const std::string& text)>;

// The process-wide sentence model's vector of `text` (the model is loaded
// on first use; a failed load gives its stored failure text at once).
// Blocking; only on the blocking pool.
std::variant<std::vector<float>, std::string> embed_memory_text(const std::string& text);

// Embeds `text` with `embed` on the blocking pool and stores the vector as
// the memory's embedding (replacing one already there). Never throws.
boost::asio::awaitable<void> embed_memories_task(std::shared_ptr<db::Database> db,
                                                 std::int64_t memory_id, std::string text,
                                                 MemoryEmbedder embed);

}  // namespace ormelk::ai
