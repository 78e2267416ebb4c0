#include "parser/claude_code_pieces.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace ormelk::parser {

ClaudeCodePieces::ClaudeCodePieces(const ClaudeCodeParser& parser)
    : parser_(parser),
      find_([this](const std::string& parent_uuid) { return find_call(parent_uuid); }) {}

std::vector<ParsedMessage> ClaudeCodePieces::parse_lines(std::span<const TranscriptLine> lines,
                                                         std::uint64_t base) {
  std::vector<ParsedMessage> out;
  for (const TranscriptLine& line : lines) {
    const std::uint64_t index = next_line_++;
    const std::optional<nlohmann::json> record = read_json_line(line.text);
    if (!record || !record->is_object()) continue;
    if (!final_calls_) note_record(*record);
    std::optional<ParsedMessage> message =
        parse_record_value(parser_, *record, line.text.size(), index, base + line.offset, find_);
    if (!message) continue;
    totals_.add(*message);
    out.push_back(std::move(*message));
  }
  return out;
}

ParsedSession ClaudeCodePieces::totals() const {
  ParsedSession session;
  totals_.write_to(session);
  return session;
}

void ClaudeCodePieces::restart() {
  totals_ = SessionTotals();
  next_line_ = 0;
  stale_ = false;
  final_calls_ = true;
}

void ClaudeCodePieces::note_record(const nlohmann::json& record) {
  const auto uuid = record.find("uuid");
  if (uuid == record.end() || !uuid->is_string()) return;
  const std::string& key = uuid->get_ref<const std::string&>();
  const nlohmann::json* block = tool_use_block(record);
  if (block == nullptr) {
    // Only a record some result may already have seen needs remembering.
    const auto it = calls_.find(key);
    if (it == calls_.end()) return;
    if (!it->second.referenced) {
      calls_.erase(it);
      return;
    }
    if (it->second.call) stale_ = true;
    it->second.call.reset();
    return;
  }
  AnsweredCall call = answered_call(*block);
  CallEntry& entry = calls_[key];
  if (entry.referenced && entry.call != call) stale_ = true;
  entry.call = std::move(call);
}

std::optional<AnsweredCall> ClaudeCodePieces::find_call(const std::string& parent_uuid) {
  if (final_calls_) {
    const auto it = calls_.find(parent_uuid);
    return it == calls_.end() ? std::nullopt : it->second.call;
  }
  // A parent not seen yet is noted too, so that its record, should it come
  // later, is known to change this result.
  CallEntry& entry = calls_[parent_uuid];
  entry.referenced = true;
  return entry.call;
}

}  // namespace ormelk::parser
