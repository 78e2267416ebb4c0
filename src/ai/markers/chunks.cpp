/*
 * Prepares a conversation for the marker search without running a tokenizer. The two predicates
 * tell which messages belong to it, chunk_conversation walks the messages once and groups them by
 * estimated size, and marker_target_count sets how many markers to ask for. The functions keep no
 * state.
 */
#include "ai/markers/chunks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace ormelk::ai {
namespace {

// With this cap a message is far below the budget of 70000, and a chunk closes only after at least
// 233 messages.
constexpr std::uint64_t kMaxMessageTokens = 300;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

std::uint64_t estimate_message_tokens(std::int64_t byte_length) {
  const std::uint64_t bytes = byte_length < 0 ? 0 : static_cast<std::uint64_t>(byte_length);
  // 200 bytes give 300 / 3 = 100, an empty message gives 33, and from 800 bytes on the result
  // stays at 300.
  return std::min(saturating_add(bytes, 100) / 3, kMaxMessageTokens);
}

std::vector<std::vector<std::size_t>> chunk_conversation(
    const std::vector<MarkerMessage>& messages) {
  std::vector<std::vector<std::size_t>> chunks;
  std::vector<std::size_t> current;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t t = estimate_message_tokens(messages[i].byte_length);
    if (current.empty() || saturating_add(sum, t) <= kChunkTokenBudget) {
      current.push_back(i);
      sum = saturating_add(sum, t);
    } else {
      // The message that did not fit opens the next chunk, and `sum` restarts at its estimate
      // alone.
      chunks.push_back(std::move(current));
      current = {i};
      sum = t;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::uint64_t marker_target_count(std::size_t message_count) {
  // 100 messages give 2, raised to 5; 400 give 10; 1000 give 25, lowered to 20.
  return std::clamp<std::uint64_t>(message_count / 40, 5, 20);
}

bool is_conversation_role(const MarkerMessage& message) {
  return (message.role == "user" || message.role == "assistant") && !message.tool_type;
}

bool is_thinking_entry(std::string_view line) {
  // The `false` turns parse exceptions off: malformed text yields a discarded value, which the
  // object test rejects.
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  const auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return false;
  const auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return false;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type != block.end() && type->is_string() && *type == "thinking") return true;
  }
  return false;
}

}  // namespace ormelk::ai
