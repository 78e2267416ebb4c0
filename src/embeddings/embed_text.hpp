// embed_text: one text → its EmbeddingVector under the loaded model.
#pragma once

#include <string_view>

#include "embeddings/embedding_model.hpp"
#include "embeddings/result.hpp"
#include "embeddings/vector_blob.hpp"

namespace ormelk::embeddings {

// Tokenises `text` unchanged (the tokenizer file's own template, truncation
// and padding apply), runs the encoder, mean-pools under the attention mask
// and L2-normalises: kEmbeddingDims values. Failures are plain texts such as
// "Tokenization failed: …" or "Model forward pass failed: …" (a text longer
// than the model's positions when the file sets no truncation). Keeps no
// state; safe to call from many threads at once with one model. Blocks.
TextResult<EmbeddingVector> embed_text(const EmbeddingModel& model, std::string_view text);

}  // namespace ormelk::embeddings
