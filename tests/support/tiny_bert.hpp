// A tiny BERT sentence model in the real file formats, for tests: the
// "config.json", "tokenizer.json" (the real structure with a small
// vocabulary) and "model.safetensors" of a model with hidden size 384 and
// random weights drawn from a seed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ormelk::testing {

struct TinyBertOptions {
  std::size_t layers = 2;
  std::size_t heads = 12;
  std::size_t intermediate = 512;
  std::size_t max_positions = 64;
  std::string hidden_act = "gelu";
  std::uint32_t seed = 7;
  // The tokenizer file's own settings (none: the key is null).
  std::optional<std::size_t> truncation;
  std::optional<std::size_t> padding_fixed;
  // Word and position embeddings stored as "F16" / "BF16" instead of "F32".
  std::string embedding_dtype = "F32";
  // Pads the header so that the data starts at an odd offset (F32 tensors
  // then have to be copied before use).
  bool misaligned = false;
};

struct TinyBert {
  TinyBertOptions options;
  nlohmann::json config;
  nlohmann::json tokenizer;
  std::vector<std::string> vocab;  // id → token
  // Every tensor as the file holds it (values after any F16/BF16 rounding).
  std::map<std::string, std::vector<std::uint64_t>> shapes;
  std::map<std::string, std::vector<float>> tensors;

  std::uint32_t id(const std::string& token) const;
  std::string safetensors() const;
  // Writes the three files into `folder` (created when missing).
  void write(const std::filesystem::path& folder) const;
  // Writes the three files into the hub cache below `home` the way a
  // download leaves them, for the model repository at revision "main".
  void install_in_hub_cache(const std::filesystem::path& home) const;
};

TinyBert make_tiny_bert(const TinyBertOptions& options = {});

}  // namespace ormelk::testing
