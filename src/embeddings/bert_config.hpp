// BertConfig: the encoder's shape and settings as read from the model's
// "config.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ormelk::embeddings {

enum class HiddenAct {
  Gelu,             // "gelu": x·Φ(x) with the error function
  GeluApproximate,  // "geluapproximate": the tanh approximation
  Relu,             // "relu"
};

struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::Gelu;
  double hidden_dropout_prob = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::uint64_t pad_token_id = 0;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

// Parses the JSON text of "config.json". Every key of the record is required
// except position_embedding_type (only "absolute" is known; it is the
// default), use_cache, classifier_dropout and model_type; other keys are
// ignored. Throws std::runtime_error with the reader's message on malformed
// JSON, a missing key or a value of the wrong type.
BertConfig parse_bert_config(std::string_view text);

}  // namespace ormelk::embeddings
