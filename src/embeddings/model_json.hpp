// Parsing of the JSON texts that the model's files hold: the configuration,
// the tokenizer and a weights file's header. They come from the model hub,
// so their nesting is bounded before the library's parser sees them: no
// later copy, comparison or error text recurses past base::kMaxJsonDepth.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace ormelk::embeddings {

// The value of `text`. Throws std::runtime_error with the reason when the
// text nests deeper than base::kMaxJsonDepth or is not one JSON value.
nlohmann::json parse_model_json(std::string_view text);

}  // namespace ormelk::embeddings
