// The session-level fields of a parse, summed up message by message, so that
// a transcript parsed whole and one parsed in pieces get the same ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace ormelk::parser {

class SessionTotals {
 public:
  // Takes one message, in parse order.
  void add(const model::ParsedMessage& message);

  // Sets the title (the first user message that is not a tool message, cut
  // to 80 bytes), the start (the first timestamp of a message that is not a
  // system message), the active duration of those timestamps (sorted; none
  // below two) and the flags (any message with code, with an error).
  void write_to(model::ParsedSession& session) const;

 private:
  std::optional<std::string> title_;
  std::optional<std::string> started_at_;
  std::vector<std::int64_t> instants_;
  bool has_code_ = false;
  bool has_errors_ = false;
};

}  // namespace ormelk::parser
