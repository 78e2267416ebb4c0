/*
 * Folds messages one at a time into running session fields and copies them out on request;
 * write_to changes none of them, so adding can go on afterwards.
 */
#include "parser/session_totals.hpp"

#include <algorithm>

#include "parser/text.hpp"
#include "parser/timestamp.hpp"

namespace ormelk::parser {
namespace {
constexpr std::size_t kTitleLimit = 80;
}

void SessionTotals::add(const model::ParsedMessage& m) {
  has_code_ = has_code_ || m.has_code;
  has_errors_ = has_errors_ || m.has_error;
  // A first user message without content fixes an empty title, which later ones cannot replace.
  if (!title_ && m.role == "user" && !m.tool_type) {
    // Cut from the text in place: a message's text may be hundreds of MB.
    title_ = m.search_content ? truncate_bytes_with_ellipsis(*m.search_content, kTitleLimit) : "";
  }
  if (m.role == "system") return;
  const std::optional<std::int64_t> ms = rfc3339_unix_millis(m.timestamp);
  if (!ms) return;
  // First in parse order, not necessarily the earliest.
  if (!started_at_) started_at_ = m.timestamp;
  instants_.push_back(*ms);
}

void SessionTotals::write_to(model::ParsedSession& session) const {
  session.title = title_;
  session.started_at = started_at_;
  session.has_code = has_code_;
  session.has_errors = has_errors_;
  session.duration_ms.reset();
  if (instants_.size() < 2) return;
  // Unsorted, a backward step would subtract: minutes 0, 20, 10 would give 10 active minutes
  // instead of 20.
  std::vector<std::int64_t> sorted = instants_;
  std::sort(sorted.begin(), sorted.end());
  session.duration_ms = active_duration_ms(sorted);
}

}  // namespace ormelk::parser
