// Loads a generated tiny BERT from its three files for the encoder tests.
#pragma once

#include <gtest/gtest.h>

#include "embeddings/embedding_model.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::testing {

inline std::shared_ptr<const embeddings::EmbeddingModel> load_tiny(const TinyBert& bert,
                                                                   const TempDir& dir) {
  bert.write(dir.path());
  auto model = embeddings::build_embedding_model(dir / "config.json", dir / "tokenizer.json",
                                                 dir / "model.safetensors");
  if (!model) ADD_FAILURE() << model.error();
  return model ? model.value() : nullptr;
}

}  // namespace ormelk::testing
