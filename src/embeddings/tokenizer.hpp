// Tokenizer: turns a text into the model's token ids exactly as its
// "tokenizer.json" configures: added tokens, BertNormalizer, a
// pre-tokeniser (BertPreTokenizer or Split), WordPiece, the
// TemplateProcessing post-processor, then the file's truncation and padding.
//
// Immutable after load(); encode() may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embeddings/added_tokens.hpp"
#include "embeddings/normalizer.hpp"
#include "embeddings/pre_tokenizer.hpp"
#include "embeddings/wordpiece.hpp"

namespace ormelk::embeddings {

// One encoded text: ids, type ids and attention mask of equal length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for a token, 0 for padding
};

enum class Direction { Right, Left };

struct Truncation {
  enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };
  std::size_t max_length = 0;  // including the special tokens of the template
  Strategy strategy = Strategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: pad to the longest of the batch
  std::size_t pad_to_multiple_of = 0;
  Direction direction = Direction::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
};

// One item of the post-processing template: a special token's ids, or the
// text's own tokens, with the type id they get.
struct TemplatePiece {
  std::vector<std::uint32_t> special_ids;  // empty: the sequence itself
  std::uint32_t type_id = 0;
};

class Tokenizer {
 public:
  // Reads "tokenizer.json". Throws std::runtime_error naming the fault for
  // unreadable or malformed files and for component types other than the
  // ones listed above.
  static std::shared_ptr<const Tokenizer> load(const std::filesystem::path& path);
  static std::shared_ptr<const Tokenizer> parse(std::string_view json_text);

  // Encodes a batch with the special tokens added; padding "to the longest"
  // takes the longest of the batch. Throws std::runtime_error when the file's
  // truncation cannot apply to a single text.
  std::vector<Encoding> encode_batch(const std::vector<std::string_view>& texts) const;

  // The ids of the text itself, before the template, truncation and padding.
  std::vector<std::uint32_t> tokenize(std::string_view text) const;

 private:
  Tokenizer() = default;
  friend class TokenizerReader;

  Encoding post_process(std::vector<std::uint32_t> ids) const;
  void pad(Encoding& encoding, std::size_t longest) const;

  std::vector<AddedToken> raw_tokens_;         // matched before normalisation
  std::vector<AddedToken> normalized_tokens_;  // matched after it
  std::optional<BertNormalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<WordPiece> model_;
  std::optional<std::vector<TemplatePiece>> template_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace ormelk::embeddings
