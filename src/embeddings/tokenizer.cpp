/*
 * Turns texts into ids, type ids and an attention mask. encode_batch() runs each text through
 * tokenize() and post_process(), then pads in a second pass, because the longest length is known
 * only once every text is done. Truncation comes before the template adds its special ids, so it
 * shortens the text and leaves those ids whole.
 */
#include "embeddings/tokenizer.hpp"

#include <algorithm>
#include <stdexcept>

#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {

std::vector<std::uint32_t> Tokenizer::tokenize(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  std::vector<Segment> raw, normalized;
  std::vector<std::string> words;
  // Segments that carry an id here skip normalisation; the others are normalised and then searched
  // again for the second set of added tokens.
  split_added_tokens(unicode::decode(text), raw_tokens_, raw);
  for (Segment& segment : raw) {
    if (segment.id) {
      ids.push_back(*segment.id);
      continue;
    }
    if (normalizer_) segment.text = normalizer_->normalize(segment.text);
    normalized.clear();
    split_added_tokens(segment.text, normalized_tokens_, normalized);
    for (const Segment& piece : normalized) {
      if (piece.id) {
        ids.push_back(*piece.id);
        continue;
      }
      words.clear();
      if (pre_tokenizer_) {
        pre_tokenizer_->split(piece.text, words);
      } else {
        words.push_back(unicode::encode(piece.text));
      }
      for (const std::string& word : words) model_->tokenize(word, ids);
    }
  }
  return ids;
}

Encoding Tokenizer::post_process(std::vector<std::uint32_t> ids) const {
  if (truncation_) {
    std::size_t added = 0;
    if (template_) {
      for (const TemplatePiece& piece : *template_) added += piece.special_ids.size();
    }
    if (truncation_->strategy == Truncation::Strategy::OnlySecond) {
      throw std::runtime_error("Truncation error: Second sequence not provided");
    }
    // Leaves room for the template's special ids: with max_length 512 and 2 of them, up to 510
    // text ids stay. If they alone fill the limit, no text id stays, and the comparison keeps the
    // unsigned subtraction from wrapping.
    const std::size_t max = truncation_->max_length > added ? truncation_->max_length - added : 0;
    if (ids.size() > max) {
      if (truncation_->direction == Direction::Right) {
        ids.resize(max);
      } else {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
      }
    }
  }
  Encoding encoding;
  if (!template_) {
    encoding.type_ids.assign(ids.size(), 0);
    encoding.ids = std::move(ids);
  } else {
    for (const TemplatePiece& piece : *template_) {
      // A piece without special ids stands for the text's own ids.
      const auto& part = piece.special_ids.empty() ? ids : piece.special_ids;
      encoding.ids.insert(encoding.ids.end(), part.begin(), part.end());
      encoding.type_ids.insert(encoding.type_ids.end(), part.size(), piece.type_id);
    }
  }
  encoding.attention_mask.assign(encoding.ids.size(), 1);
  return encoding;
}

void Tokenizer::pad(Encoding& encoding, std::size_t longest) const {
  std::size_t target = padding_->fixed.value_or(longest);
  const std::size_t multiple = padding_->pad_to_multiple_of;
  // Rounds up to the next multiple: 13 with a multiple of 8 has remainder 5, so 3 is added to give
  // 16.
  if (multiple > 0 && target % multiple != 0) target += multiple - target % multiple;
  // A fixed length shorter than the encoding cuts nothing.
  if (encoding.ids.size() >= target) return;
  const std::size_t n = target - encoding.ids.size();
  // The three lists grow by the same number of entries on the same side, so one index still names
  // one token in all of them.
  auto extend = [&](std::vector<std::uint32_t>& list, std::uint32_t value) {
    auto at = padding_->direction == Direction::Right ? list.end() : list.begin();
    list.insert(at, n, value);
  };
  extend(encoding.ids, padding_->pad_id);
  extend(encoding.type_ids, padding_->pad_type_id);
  extend(encoding.attention_mask, 0);
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string_view>& texts) const {
  std::vector<Encoding> encodings;
  encodings.reserve(texts.size());
  std::size_t longest = 0;
  for (std::string_view text : texts) {
    encodings.push_back(post_process(tokenize(text)));
    longest = std::max(longest, encodings.back().ids.size());
  }
  if (padding_) {
    for (Encoding& encoding : encodings) pad(encoding, longest);
  }
  return encodings;
}

}  // namespace ormelk::embeddings
