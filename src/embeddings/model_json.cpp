/*
 * Checks a text's nesting depth before nlohmann's parser runs, and turns that library's exceptions
 * into std::runtime_error, so both kinds of failure reach callers as one type.
 */
#include "embeddings/model_json.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "base/json_depth.hpp"
#include "base/json_error.hpp"

namespace ormelk::embeddings {

nlohmann::json parse_model_json(std::string_view text) {
  if (base::json_nests_too_deep(text)) {
    throw std::runtime_error(
        fmt::format("arrays and objects nest deeper than {} levels", base::kMaxJsonDepth));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(base::json_error_text(e, text));
  }
}

}  // namespace ormelk::embeddings
