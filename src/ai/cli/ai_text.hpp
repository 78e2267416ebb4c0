// AiText: what an AI step gives back, an answer text or the plain error text
// that ended it. AI failures travel as these texts, not as exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ormelk::ai {

struct AiText {
  std::string text;                  // the answer; empty on failure
  std::optional<std::string> error;  // present exactly when the step failed

  bool ok() const { return !error.has_value(); }

  static AiText answer(std::string text) { return AiText{std::move(text), std::nullopt}; }
  static AiText failure(std::string error) { return AiText{{}, std::move(error)}; }
};

}  // namespace ormelk::ai
