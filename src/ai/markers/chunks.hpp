// Cutting a session's conversation into first-pass requests, and the number
// of markers each request asks for. Estimates come from stored byte lengths
// so that no tokenizer runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ai/markers/types.hpp"

namespace ormelk::ai {

// The largest estimate of one first-pass request.
inline constexpr std::uint64_t kChunkTokenBudget = 70000;
// The smallest conversation that is searched at all.
inline constexpr std::size_t kMinConversationMessages = 30;

// min((byte_length + 100) / 3, 300); a negative stored length counts as 0.
std::uint64_t estimate_message_tokens(std::int64_t byte_length);

// Consecutive runs of positions into `messages`, in order. A message joins
// the current run while the run's estimate stays within the budget or the
// run is empty, so no run is empty and none exceeds the budget.
std::vector<std::vector<std::size_t>> chunk_conversation(
    const std::vector<MarkerMessage>& messages);

// message_count / 40, raised to 5 and lowered to 20.
std::uint64_t marker_target_count(std::size_t message_count);

// Whether a message takes part in the first pass by its role and tool type
// alone: role exactly "user" or "assistant" and no tool type.
bool is_conversation_role(const MarkerMessage& message);

// Whether a transcript line is an assistant thinking entry: an object whose
// "message" object holds a "content" array with an object whose "type" is
// "thinking". Bytes that are not such JSON are not a thinking entry.
bool is_thinking_entry(std::string_view line);

}  // namespace ormelk::ai
