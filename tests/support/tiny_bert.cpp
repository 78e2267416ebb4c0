/*
 * Generates a small BERT sentence model in memory: vocabulary, config, tokenizer and random
 * weights that depend on the options and seed alone. make_tiny_bert first fixes the vocabulary,
 * because its size enters both the config and the embedding shape, then draws the tensors and
 * rounds them to their stored type. The member functions turn the result into safetensors bytes, a
 * model folder or a hub cache entry. Since rounding happens before writing, the values in memory
 * are exactly those a reader of the file gets.
 */
#include "support/tiny_bert.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace ormelk::testing {
namespace {

using nlohmann::json;
constexpr std::size_t kHidden = 384;

// A token's position is its id. The first five must stay the special tokens in this order, because
// the tokenizer JSON and the config name ids 0, 2 and 3 directly. Adding a token also changes the
// size of the first tensor and so the random values of those drawn after it.
const std::vector<std::string>& base_vocab() {
  static const std::vector<std::string> vocab = {
      "[PAD]",  "[UNK]",   "[CLS]", "[SEP]",     "[MASK]", "!",         "\"",      "'",
      "(",      ")",       ",",     "-",         ".",      "?",         "$",       "+",
      "<",      ">",       "|",     "~",         "¿",      "a",         "the",     "cat",
      "sat",    "on",      "mat",   "hello",     "world",  "un",        "##aff",   "##able",
      "cafe",   "naive",   "elan",  "resume",    "中",     "文",        "字",      "dog",
      "dogs",   "##s",     "run",   "##ning",    "memory", "title",     "content", "store",
      "vector", "search",  "sep",   "[",         "]",      "i",         "̇",        "σ",
      "straße", "strasse", "##a",   "##b",       "##c",    "x",         "##x",     "123",
      "4",      "##5",     "é",     "tokenizer", "model",  "embedding", "##ding",  "em",
      "##bed",  "<extra>"};
  return vocab;
}

// Uniform values in [-scale, scale] from a 32-bit generator whose output is
// fixed by the standard.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}
  float operator()(float scale) {
    // The top 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), and less 1 in [-1,
    // 1). An output of 0xC0000000 gives 12582912, then 1.5, then 0.5, so a scale of 0.5 yields
    // 0.25.
    return scale * (static_cast<float>(engine_() >> 8) / 8388608.0f - 1.0f);
  }

 private:
  std::mt19937 engine_;
};

std::uint16_t to_half(float value) {
  // Round to nearest even; the test values are small normal numbers.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t sign = (bits >> 16) & 0x8000;
  // Moves the exponent from the float bias 127 to the half bias 15: 1.0 has 127, becomes 15 and
  // ends as 0x3C00.
  int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7fffff;
  // Magnitudes below 2^-14 become a signed zero, so no subnormal halves are made. Large values are
  // not capped, so inputs must stay within the half range.
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  std::uint32_t rest = mantissa & 0x1fff;
  // The 13 dropped bits are compared with their midpoint 0x1000, and a tie goes up only from an
  // odd result. A carry out of a full mantissa runs into the exponent, which is the right next
  // value.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float from_half(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  if (exponent == 0) return 0.0f;
  // 112 is 127 - 15, the bias difference: 0x3C00 has exponent 15, becomes 127 and gives 1.0 again.
  // This undoes to_half for normal values; infinities and NaN have no case of their own.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t to_bf16(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // Rounds to nearest even by carrying into the upper half. On a tie 0x3F808000 stays 0x3F80
  // because that is even, while the odd 0x3F818000 goes up to 0x3F82.
  bits += 0x7fff + ((bits >> 16) & 1);
  return static_cast<std::uint16_t>(bits >> 16);
}

// Only the word and position embeddings follow the option, which is expected to be "F32", "F16" or
// "BF16". Rounding and writing both ask here, so they cannot disagree about a tensor's type.
std::string dtype_of(const TinyBert& bert, const std::string& name) {
  bool embedding = name == "embeddings.word_embeddings.weight" ||
                   name == "embeddings.position_embeddings.weight";
  return embedding ? bert.options.embedding_dtype : "F32";
}

json tokenizer_json(const TinyBertOptions& options, const std::vector<std::string>& vocab) {
  json vocab_json = json::object();
  for (std::size_t i = 0; i < vocab.size(); ++i) vocab_json[vocab[i]] = i;
  json added = json::array();
  // Lists the first five vocabulary entries as special tokens under the same ids they have in the
  // model's vocabulary.
  for (std::size_t i = 0; i < 5; ++i) {
    added.push_back({{"id", i},
                     {"content", vocab[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  // An unset option leaves a JSON null, which switches the step off, and does not drop the key.
  json truncation = nullptr;
  if (options.truncation) {
    truncation = {{"direction", "Right"},
                  {"max_length", *options.truncation},
                  {"strategy", "LongestFirst"},
                  {"stride", 0}};
  }
  json padding = nullptr;
  if (options.padding_fixed) {
    padding = {{"strategy", {{"Fixed", *options.padding_fixed}}},
               {"direction", "Right"},
               {"pad_to_multiple_of", nullptr},
               {"pad_id", 0},
               {"pad_type_id", 0},
               {"pad_token", "[PAD]"}};
  }
  // The ids passed in below, 2 for [CLS] and 3 for [SEP], must match the positions in
  // base_vocab().
  auto special = [](const char* name, int id) {
    return json{{"id", name}, {"ids", {id}}, {"tokens", {name}}};
  };
  // Single texts become [CLS] A [SEP] with type 0; in a pair, B and its closing [SEP] get type 1.
  // The low limit of 12 characters per word makes longer words [UNK], so tests can reach that case
  // with short input.
  return {
      {"version", "1.0"},
      {"truncation", truncation},
      {"padding", padding},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair",
         {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "B"}, {"type_id", 1}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 1}}}}}},
        {"special_tokens", {{"[CLS]", special("[CLS]", 2)}, {"[SEP]", special("[SEP]", 3)}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 12},
        {"vocab", vocab_json}}},
  };
}

}  // namespace

// A linear search for tests, where speed does not matter. An unknown token throws and does not
// fall back to the id of [UNK].
std::uint32_t TinyBert::id(const std::string& token) const {
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    if (vocab[i] == token) return static_cast<std::uint32_t>(i);
  }
  throw std::out_of_range("no token " + token);
}

TinyBert make_tiny_bert(const TinyBertOptions& options) {
  TinyBert bert;
  bert.options = options;
  bert.vocab = base_vocab();
  const std::size_t vocab_size = bert.vocab.size();
  // The sizes here must agree with the tensor shapes added below, as a loader reads them
  // separately. With zero layers the encoder loop adds nothing.
  bert.config = {{"architectures", {"BertModel"}},
                 {"attention_probs_dropout_prob", 0.1},
                 {"gradient_checkpointing", false},
                 {"hidden_act", options.hidden_act},
                 {"hidden_dropout_prob", 0.1},
                 {"hidden_size", kHidden},
                 {"initializer_range", 0.02},
                 {"intermediate_size", options.intermediate},
                 {"layer_norm_eps", 1e-12},
                 {"max_position_embeddings", options.max_positions},
                 {"model_type", "bert"},
                 {"num_attention_heads", options.heads},
                 {"num_hidden_layers", options.layers},
                 {"pad_token_id", 0},
                 {"position_embedding_type", "absolute"},
                 {"transformers_version", "4.8.2"},
                 {"type_vocab_size", 2},
                 {"use_cache", true},
                 {"vocab_size", vocab_size}};
  bert.tokenizer = tokenizer_json(options, bert.vocab);

  Draw draw(options.seed);
  // All tensors draw from one generator in the order of the add calls. Moving, inserting or
  // resizing one changes the values of those after it, and with them any expected result computed
  // for a seed.
  auto add = [&](const std::string& name, std::vector<std::uint64_t> shape, float scale,
                 float offset = 0.0f) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> values(n);
    // The shape {2, 384} draws 768 values. Layer norm weights use scale 0.2 around 1.0 and so lie
    // near [0.8, 1.2]; the other tensors are centred on zero.
    for (float& v : values) v = offset + draw(scale);
    bert.shapes[name] = std::move(shape);
    bert.tensors[name] = std::move(values);
  };
  const std::uint64_t h = kHidden, inner = options.intermediate;
  add("embeddings.word_embeddings.weight", {vocab_size, h}, 0.5f);
  add("embeddings.position_embeddings.weight", {options.max_positions, h}, 0.5f);
  add("embeddings.token_type_embeddings.weight", {2, h}, 0.5f);
  add("embeddings.LayerNorm.weight", {h}, 0.2f, 1.0f);
  add("embeddings.LayerNorm.bias", {h}, 0.1f);
  for (std::size_t l = 0; l < options.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* part : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      add(p + part + ".weight", {h, h}, 0.1f);
      add(p + part + ".bias", {h}, 0.1f);
    }
    add(p + "attention.output.LayerNorm.weight", {h}, 0.2f, 1.0f);
    add(p + "attention.output.LayerNorm.bias", {h}, 0.1f);
    // Linear weights are stored as outputs by inputs, so this one widens h to `inner` and
    // output.dense narrows it back with the shape reversed.
    add(p + "intermediate.dense.weight", {inner, h}, 0.1f);
    add(p + "intermediate.dense.bias", {inner}, 0.1f);
    add(p + "output.dense.weight", {h, inner}, 0.1f);
    add(p + "output.dense.bias", {h}, 0.1f);
    add(p + "output.LayerNorm.weight", {h}, 0.2f, 1.0f);
    add(p + "output.LayerNorm.bias", {h}, 0.1f);
  }
  add("pooler.dense.weight", {h, h}, 0.1f);
  add("pooler.dense.bias", {h}, 0.1f);
  // Values as the file will hold them.
  for (auto& [name, values] : bert.tensors) {
    std::string dtype = dtype_of(bert, name);
    for (float& v : values) {
      if (dtype == "F16") v = from_half(to_half(v));
      // A BF16 value is the upper half of a float, so shifting it back up restores it with zero
      // low bits.
      if (dtype == "BF16") v = std::bit_cast<float>(std::uint32_t{to_bf16(v)} << 16);
    }
  }
  return bert;
}

// The layout is an 8-byte header length, the JSON header and then the raw values. Numbers are
// copied in the machine's byte order, which must be little-endian as the format requires.
std::string TinyBert::safetensors() const {
  json header = json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, values] : tensors) {
    std::string dtype = dtype_of(*this, name);
    // Offsets count from the start of the data and not of the file. A bias of 384 F32 values
    // beginning at b ends at b + 1536; in a 2-byte type it would take 768.
    std::size_t begin = data.size();
    for (float v : values) {
      if (dtype == "F32") {
        char bytes[4];
        std::memcpy(bytes, &v, 4);
        data.append(bytes, 4);
      } else {
        // The values were rounded to this type already, so converting them again loses nothing.
        std::uint16_t half = dtype == "F16" ? to_half(v) : to_bf16(v);
        char bytes[2];
        std::memcpy(bytes, &half, 2);
        data.append(bytes, 2);
      }
    }
    header[name] = {
        {"dtype", dtype}, {"shape", shapes.at(name)}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  // The writer pads the header with spaces to a multiple of 8 bytes.
  while ((8 + text.size()) % 8 != 0) text += ' ';
  // One more space spoils the alignment on purpose: a padded header of 1000 bytes becomes 1001,
  // and the data starts at byte 1009 and not 1008.
  if (options.misaligned) text += ' ';
  std::string out(8, '\0');
  // The length includes the padding, since a reader finds the data at 8 plus this number.
  std::uint64_t n = text.size();
  std::memcpy(out.data(), &n, 8);
  return out + text + data;
}

void TinyBert::write(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  // Each stream is a temporary that is flushed and closed at the end of its statement, so the
  // files are complete when this returns. A failed write is not reported.
  std::ofstream(folder / "config.json") << config.dump(2);
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
  std::ofstream(folder / "model.safetensors", std::ios::binary) << safetensors();
}

void TinyBert::install_in_hub_cache(const std::filesystem::path& home) const {
  namespace fs = std::filesystem;
  const fs::path repo =
      home / ".cache/huggingface/hub/models--sentence-transformers--all-MiniLM-L6-v2";
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(repo / "refs");
  // The ref maps the name "main" to a commit, and the snapshot folder carries that commit as its
  // name. Both must be the same string, or a lookup of "main" finds no files.
  std::ofstream(repo / "refs/main") << commit;
  write(repo / "snapshots" / commit);
}

}  // namespace ormelk::testing
