#include "embeddings/embed_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "embeddings/pooling.hpp"

namespace ormelk::embeddings {
namespace {

// Threads one text's forward pass is split over: two nearly halve its time;
// more gain little on texts of a few hundred tokens and take cores from the
// service's other work.
std::size_t encoder_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
}

}  // namespace

TextResult<EmbeddingVector> embed_text(const EmbeddingModel& model, std::string_view text) {
  using Result = TextResult<EmbeddingVector>;
  std::vector<Encoding> encodings;
  try {
    encodings = model.tokenizer->encode_batch({text});
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Tokenization failed: {}", e.what()));
  }
  // One text: the batch's layout is the encoding itself, widened to 64 bits.
  const Encoding& encoding = encodings.front();
  const std::size_t n = encoding.ids.size();
  std::vector<std::int64_t> ids(encoding.ids.begin(), encoding.ids.end());
  std::vector<std::int64_t> mask(encoding.attention_mask.begin(), encoding.attention_mask.end());
  std::vector<std::int64_t> type_ids(encoding.type_ids.begin(), encoding.type_ids.end());

  std::vector<float> hidden;
  try {
    hidden = model.model.forward(ids, type_ids, mask, 1, n, encoder_threads());
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Model forward pass failed: {}", e.what()));
  }
  const std::size_t width = model.model.config().hidden_size;
  std::vector<float> pooled = mean_pool_normalized(hidden, mask, n, width);
  if (pooled.size() < kEmbeddingDims) {
    return Result::failure(
        fmt::format("Failed to extract embeddings: {} values per text, {} needed", pooled.size(),
                    kEmbeddingDims));
  }
  pooled.resize(kEmbeddingDims);
  return Result::success(std::move(pooled));
}

}  // namespace ormelk::embeddings
