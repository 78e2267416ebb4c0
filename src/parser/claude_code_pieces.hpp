// The Claude Code parser's piecewise parse: each line is read once, on its
// own, and turned into its message at once.
//
// What outlives a line is the session totals and, for every record that
// holds a tool call, what a later tool result shows of that call (keyed by
// the record's uuid). A whole parse lets a result see the last record of its
// parent uuid anywhere in the file; when a record with a uuid some earlier
// result already referred to changes what that result would show (the call
// comes after its result, or a later record replaces it), the parse asks for
// a second pass, which resolves every result against the final records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "parser/call_index.hpp"
#include "parser/claude_code_parser.hpp"
#include "parser/claude_code_record.hpp"
#include "parser/session_parser.hpp"
#include "parser/session_totals.hpp"

namespace ormelk::parser {

class ClaudeCodePieces final : public PiecewiseParse {
 public:
  explicit ClaudeCodePieces(const ClaudeCodeParser& parser);
  // find_ refers to this object.
  ClaudeCodePieces(const ClaudeCodePieces&) = delete;
  ClaudeCodePieces& operator=(const ClaudeCodePieces&) = delete;

  std::vector<ParsedMessage> parse_lines(std::span<const TranscriptLine> lines,
                                         std::uint64_t base) override;
  std::vector<ParsedMessage> parse_taken_line(TakenLine line, std::uint64_t byte_length,
                                              std::uint64_t offset) override;
  ParsedSession totals() const override;
  bool needs_second_pass() const override { return stale_; }
  void restart() override;

 private:
  // The message of one line already read (`record`, none when not JSON).
  void parse_record(const std::optional<nlohmann::json>& record, std::uint64_t byte_length,
                    std::uint64_t offset, std::vector<ParsedMessage>& out);
  // Notes the record's uuid and call, as the last record of that uuid so far.
  void note_record(const nlohmann::json& record);
  std::optional<AnsweredCall> find_call(const std::string& parent_uuid);

  const ClaudeCodeParser& parser_;
  const FindCall find_;
  CallIndex calls_;
  SessionTotals totals_;
  std::uint64_t next_line_ = 0;
  bool stale_ = false;
  bool final_calls_ = false;  // second pass: calls_ holds every record's last state
};

}  // namespace ormelk::parser
