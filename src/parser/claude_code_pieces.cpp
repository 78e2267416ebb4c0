/*
 * Turns transcript lines into messages as they arrive, carrying only totals, a line counter and a
 * table of calls from one line to the next. parse_record first notes the record in calls_, then
 * builds its message, and a tool result asks find_call for its parent's call on the way. If
 * needs_second_pass() is true after the last line, the caller runs restart() and feeds the same
 * lines again from the first, replacing the messages of the first pass.
 */
#include "parser/claude_code_pieces.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "parser/long_line.hpp"

namespace ormelk::parser {

ClaudeCodePieces::ClaudeCodePieces(const ClaudeCodeParser& parser)
    : parser_(parser),
      find_([this](const std::string& parent_uuid) { return find_call(parent_uuid); }) {}

std::vector<ParsedMessage> ClaudeCodePieces::parse_lines(std::span<const TranscriptLine> lines,
                                                         std::uint64_t base) {
  std::vector<ParsedMessage> out;
  for (const TranscriptLine& line : lines) {
    parse_record(read_json_line(line.text), line.text.size(), base + line.offset, out);
  }
  return out;
}

std::vector<ParsedMessage> ClaudeCodePieces::parse_taken_line(TakenLine line,
                                                              std::uint64_t byte_length,
                                                              std::uint64_t offset) {
  std::optional<nlohmann::json> record = read_json_line(line.skeleton);
  line.skeleton = std::string();
  // The strings go back before parse_record, since both the noted call and the message are built
  // from the full record.
  if (record) put_back_long_strings(*record, line.strings);
  std::vector<ParsedMessage> out;
  parse_record(record, byte_length, offset, out);
  return out;
}

void ClaudeCodePieces::parse_record(const std::optional<nlohmann::json>& record,
                                    std::uint64_t byte_length, std::uint64_t offset,
                                    std::vector<ParsedMessage>& out) {
  // Counted before the checks, so a line that is not JSON still takes an index, as in
  // ClaudeCodeParser::parse.
  const std::uint64_t index = next_line_++;
  if (!record || !record->is_object()) return;
  // Noting again in a second pass would put earlier records over the final ones.
  if (!final_calls_) note_record(*record);
  std::optional<ParsedMessage> message =
      parse_record_value(parser_, *record, byte_length, index, offset, find_);
  if (!message) return;
  totals_.add(*message);
  out.push_back(std::move(*message));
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
  // calls_ is deliberately not cleared above: the second pass resolves results from it.
  final_calls_ = true;
}

void ClaudeCodePieces::note_record(const nlohmann::json& record) {
  const auto uuid = record.find("uuid");
  if (uuid == record.end() || !uuid->is_string()) return;
  const std::string& key = uuid->get_ref<const std::string&>();
  const nlohmann::json* block = tool_use_block(record);
  if (block == nullptr) {
    // Only a record some result may already have seen needs remembering.
    CallIndex::Entry* entry = calls_.find(key);
    if (entry == nullptr) return;
    // No result has used this entry, so it can go without making any message stale.
    if (!entry->referenced) {
      calls_.erase(key);
      return;
    }
    // A result that found no call would still find none, so only losing a call matters.
    if (entry->has_call) stale_ = true;
    entry->has_call = false;
    entry->packed.clear();
    return;
  }
  std::string packed = CallIndex::pack(answered_call(*block));
  CallIndex::Entry& entry = calls_.get(key);
  // Tested before the entry is overwritten. A repeat of the same call changes nothing, but if a
  // result asked for this uuid before its call was read, has_call is still false here and the
  // parse becomes stale.
  if (entry.referenced && (!entry.has_call || entry.packed != packed)) stale_ = true;
  entry.has_call = true;
  entry.packed = std::move(packed);
}

std::optional<AnsweredCall> ClaudeCodePieces::find_call(const std::string& parent_uuid) {
  const CallIndex::Entry* entry = nullptr;
  if (final_calls_) {
    entry = calls_.find(parent_uuid);
  } else {
    // A parent not seen yet is noted too, so that its record, should it come
    // later, is known to change this result.
    CallIndex::Entry& noted = calls_.get(parent_uuid);
    noted.referenced = true;
    entry = &noted;
  }
  if (entry == nullptr || !entry->has_call) return std::nullopt;
  return CallIndex::unpack(entry->packed);
}

}  // namespace ormelk::parser
