// Word-set similarity: whether two short records say nearly the same thing.
//
// A text becomes a list of tokens: it is lower-cased in full, split into
// words of ASCII letters and digits and of other alphabetic or numeric
// characters, each word cut by a few English suffix rules (lengths counted
// in UTF-8 bytes), and runs of CJK characters become overlapping pairs. Two
// token lists compare by the Jaccard index of their sets. Everything here is
// pure and thread-safe. The scores are plain doubles compared against fixed
// bounds, so this code is built without fused multiply-adds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ormelk::ai {

// The tokens of `text` in the order they end, duplicates kept. A token is a
// stemmed word of at least 2 bytes, one CJK character, or two adjacent ones.
std::vector<std::string> tokenize_words(std::string_view text);

// |A ∩ B| / |A ∪ B| of the two lists' token sets; 1.0 when both are empty,
// 0.0 when only one is.
double jaccard_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// 0.6 × Jaccard(titles) + 0.4 × Jaccard(contents).
double memory_similarity(std::string_view title_a, std::string_view content_a,
                         std::string_view title_b, std::string_view content_b);

// 0.3 × Jaccard(names) + 0.7 × Jaccard(descriptions) ≥ threshold.
bool text_similarity(std::string_view name_a, std::string_view description_a,
                     std::string_view name_b, std::string_view description_b, double threshold);

// The two measures over token lists already made by tokenize_words, for
// callers that compare one record with many: the same values bit for bit.
double memory_similarity_of_tokens(const std::vector<std::string>& title_a,
                                   const std::vector<std::string>& content_a,
                                   const std::vector<std::string>& title_b,
                                   const std::vector<std::string>& content_b);
bool text_similarity_of_tokens(const std::vector<std::string>& name_a,
                               const std::vector<std::string>& description_a,
                               const std::vector<std::string>& name_b,
                               const std::vector<std::string>& description_b, double threshold);

}  // namespace ormelk::ai
