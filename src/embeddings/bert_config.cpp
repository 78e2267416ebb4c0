/*
 * Turns the configuration text into a BertConfig, field by field, and throws at the first field
 * that does not fit, so the order of the reads decides which error is reported. Small helpers look
 * a key up, check its JSON type and put the key's name into the message. Only types and known
 * variants are checked here; how the sizes fit together is left to BertModel::load, which refuses
 * a hidden size that the attention heads do not divide.
 */
#include "embeddings/bert_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/json_error.hpp"
#include "embeddings/model_json.hpp"

namespace ormelk::embeddings {
namespace {

using nlohmann::json;

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// An explicit null counts as missing. The reference points into `object`, which must outlive it.
const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) fail(fmt::format("missing field `{}`", key));
  return *it;
}

// Requires a value held as an unsigned integer, so -1 or 12.0 is refused instead of being
// converted.
std::uint64_t unsigned_field(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_number_unsigned()) {
    fail(fmt::format("invalid type for `{}`: expected an unsigned integer, found {}", key,
                     base::json_value_hint(value)));
  }
  return value.get<std::uint64_t>();
}

// Integers pass too: a dropout written as 0 reads as 0.0.
double float_value(const json& value, const char* key) {
  if (!value.is_number()) {
    fail(fmt::format("invalid type for `{}`: expected a number, found {}", key,
                     base::json_value_hint(value)));
  }
  return value.get<double>();
}

// A value that is not a string equals none of the names and so ends in the same error as an
// unknown name. No return follows because fail never returns.
HiddenAct hidden_act(const json& object) {
  const json& value = required(object, "hidden_act");
  if (value == "gelu") return HiddenAct::Gelu;
  if (value == "geluapproximate") return HiddenAct::GeluApproximate;
  if (value == "relu") return HiddenAct::Relu;
  fail(
      fmt::format("unknown variant {} for `hidden_act`, expected one of `gelu`, "
                  "`geluapproximate`, `relu`",
                  base::json_value_hint(value)));
}

void check_position_type(const json& object) {
  auto it = object.find("position_embedding_type");
  if (it == object.end() || it->is_null() || *it == "absolute") return;
  fail(fmt::format("unknown variant {} for `position_embedding_type`, expected `absolute`",
                   base::json_value_hint(*it)));
}

}  // namespace

BertConfig parse_bert_config(std::string_view text) {
  const json object = parse_model_json(text);
  // Without this check, find on an array or a number would give end(), and the error would blame a
  // missing vocab_size.
  if (!object.is_object()) fail("expected a JSON object");

  BertConfig c;
  c.vocab_size = unsigned_field(object, "vocab_size");
  c.hidden_size = unsigned_field(object, "hidden_size");
  c.num_hidden_layers = unsigned_field(object, "num_hidden_layers");
  c.num_attention_heads = unsigned_field(object, "num_attention_heads");
  c.intermediate_size = unsigned_field(object, "intermediate_size");
  c.hidden_act = hidden_act(object);
  c.hidden_dropout_prob =
      float_value(required(object, "hidden_dropout_prob"), "hidden_dropout_prob");
  c.max_position_embeddings = unsigned_field(object, "max_position_embeddings");
  c.type_vocab_size = unsigned_field(object, "type_vocab_size");
  c.initializer_range = float_value(required(object, "initializer_range"), "initializer_range");
  c.layer_norm_eps = float_value(required(object, "layer_norm_eps"), "layer_norm_eps");
  c.pad_token_id = unsigned_field(object, "pad_token_id");
  check_position_type(object);

  // For the optional keys null means absent: use_cache then stays false, and the two fields below
  // stay empty.
  if (auto it = object.find("use_cache"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) fail("invalid type for `use_cache`: expected a boolean");
    c.use_cache = it->get<bool>();
  }
  if (auto it = object.find("classifier_dropout"); it != object.end() && !it->is_null()) {
    c.classifier_dropout = float_value(*it, "classifier_dropout");
  }
  if (auto it = object.find("model_type"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) fail("invalid type for `model_type`: expected a string");
    c.model_type = it->get<std::string>();
  }
  return c;
}

}  // namespace ormelk::embeddings
