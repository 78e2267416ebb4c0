#include "parser/claude_code_parser.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "parser/claude_code_pieces.hpp"
#include "parser/claude_code_record.hpp"
#include "parser/session_totals.hpp"
#include "parser/text.hpp"

namespace ormelk::parser {
ClaudeCodeParser::ClaudeCodeParser()
    : code_pattern_("```|`[^`]+`|function |class |const |let |var |import |export "),
      error_pattern_("(?i)error|exception|failed|cannot|undefined|null is not") {}

ParsedSession ClaudeCodeParser::parse(std::span<const TranscriptLine> lines) const {
  // Each line is read once; the records stay alive for the whole call since
  // a tool result looks up the record of its call by uuid.
  std::vector<nlohmann::json> records(lines.size());
  RecordsByUuid by_uuid;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<nlohmann::json> value = read_json_line(lines[i].text);
    if (!value || !value->is_object()) continue;
    records[i] = std::move(*value);
    const auto uuid = records[i].find("uuid");
    if (uuid != records[i].end() && uuid->is_string()) {
      by_uuid.insert_or_assign(uuid->get_ref<const std::string&>(), &records[i]);
    }
  }

  ParsedSession session;
  SessionTotals totals;
  const FindCall calls = find_call_in(by_uuid);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!records[i].is_object()) continue;
    std::optional<ParsedMessage> message =
        parse_record_value(*this, records[i], lines[i].text.size(), i, lines[i].offset, calls);
    if (!message) continue;
    totals.add(*message);
    session.messages.push_back(std::move(*message));
  }
  totals.write_to(session);
  return session;
}

std::unique_ptr<PiecewiseParse> ClaudeCodeParser::parse_in_pieces() const {
  return std::make_unique<ClaudeCodePieces>(*this);
}

std::unique_ptr<ClaudeCodeParser> new_claude_code_parser() {
  return std::make_unique<ClaudeCodeParser>();
}

std::unique_ptr<SessionParser> create_parser(std::string_view name) {
  if (name == "claude_code" || name == "claude-code") return new_claude_code_parser();
  return nullptr;
}

bool is_session_file(const std::filesystem::path& path) {
  // The last component that names something; "." components are skipped and
  // a path that ends in ".." names no file.
  std::string name;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == "." || text == "/") continue;
    name = text;
  }
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "jsonl") return false;
  // Sub-agent transcripts are named "agent-..."; a name that is not valid
  // UTF-8 is not read as text and passes.
  if (!first_invalid_utf8(name) &&
      (name.starts_with("agent-") || name.find("-agent-") != std::string::npos)) {
    return false;
  }
  return true;
}

}  // namespace ormelk::parser
