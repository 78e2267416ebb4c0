// Model files made to hurt: values nested 100,000 deep or a megabyte wide
// where the loader reports them, and files larger than the model's files can
// be. Each is a failure of its step with a short text, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/json_error.hpp"
#include "embeddings/embedding_model.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::embeddings {
namespace hostile_model {

using nlohmann::json;
using testing::TempDir;

// The quotes belong to the mark because dump() writes the placeholder as a JSON string. Replacing
// them along with the text lets an array or object stand where the string stood.
constexpr const char* kMark = "\"@value@\"";

// deep_array(2) is "[[]]". The nesting exists only as text here, so the test never holds a json
// value that deep; 100,000 levels take 200,000 bytes.
std::string deep_array(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// wide_array(3) is "[1,1,1]", so n elements take 2n + 1 bytes for n above zero: 30,000 elements
// are 60,001 bytes, all on one level.
std::string wide_array(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) text += i == 0 ? "1" : ",1";
  return text + "]";
}

// The numbered keys keep the members distinct, since equal keys would collapse into one when
// parsed. wide_object(2) is {"k0":1,"k1":1}, and 100,000 members come to a little over a megabyte.
std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
  }
  return text + "}";
}

// `document` dumped with the string "@value@" in it replaced by `raw`.
std::string splice(const json& document, const std::string& raw) {
  // Only the first mark is replaced, so a document should hold exactly one. Without a mark the
  // expectation is recorded and replace() then throws std::out_of_range.
  std::string text = document.dump();
  const std::size_t at = text.find(kMark);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, std::strlen(kMark), raw);
}

// The generated weights with the first tensor's dtype replaced by `raw`.
std::string weights_with_dtype(const std::string& weights, const std::string& raw) {
  // A safetensors file begins with the header's length in eight bytes, then the JSON header, then
  // the tensor data. The copy reads the length in the host's byte order, which has to be
  // little-endian.
  std::uint64_t length = 0;
  std::memcpy(&length, weights.data(), 8);
  json header = json::parse(weights.substr(8, length));
  // The first tensor is the first in key order, because json keeps object members sorted. The
  // metadata entry describes no tensor and is passed over, and the loop stops after one tensor
  // since splice() fills a single mark.
  for (auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    entry["dtype"] = "@value@";
    break;
  }
  const std::string text = splice(header, raw);
  std::string out(8, '\0');
  // The spliced header has a new size, so the length in front is written anew. The tensor data
  // follows unchanged, as its offsets count from the end of the header.
  const std::uint64_t n = text.size();
  std::memcpy(out.data(), &n, 8);
  return out + text + weights.substr(8 + length);
}

TEST(HostileModelFiles, OutsideValuesAreNamedShortlyWhateverTheirDepthOrWidth) {
  testing::TinyBertOptions options;
  options.layers = 1;
  const testing::TinyBert bert = testing::make_tiny_bert(options);
  enum class File { Config, Tokenizer, Weights };
  // Size is checked before depth: 100,000 levels are 200,000 bytes and config.json fails on its
  // size, while 32,000 levels are 64,000 bytes, pass that check and fail on nesting. Wide values
  // are shallow, so they reach the code that describes them.
  struct Row {
    const char* what;
    File file;
    std::string raw;
    const char* prefix;
  } rows[] = {
      {"deep hidden_act", File::Config, deep_array(100'000),
       "Failed to read config: config.json holds "},
      {"deep hidden_act within the size bound", File::Config, deep_array(32'000),
       "Failed to parse config: arrays and objects nest deeper than 127 levels"},
      {"deep template piece", File::Tokenizer, deep_array(100'000),
       "Failed to load tokenizer: arrays and objects nest deeper than 127 levels"},
      {"deep dtype", File::Weights, deep_array(100'000),
       "Failed to load weights: invalid header: arrays and objects nest deeper than 127 levels"},
      {"long hidden_act", File::Config, json(std::string(60'000, 'g')).dump(),
       "Failed to parse config: unknown variant \"ggg"},
      {"wide template piece", File::Tokenizer, wide_array(200'000),
       "Failed to load tokenizer: invalid template piece an array of 200000 elements"},
      {"wide dtype", File::Weights, wide_object(100'000), "Failed to load weights: "},
      {"nested hidden_act", File::Config, "[" + wide_array(30'000) + "]",
       "Failed to parse config: unknown variant an array of 1 element for `hidden_act`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    // All three files are written intact first and one is then overwritten, so the failure can
    // only come from the row's value.
    bert.write(dir.path());
    if (row.file == File::Config) {
      json config = bert.config;
      config["hidden_act"] = "@value@";
      testing::write_file(dir / "config.json", splice(config, row.raw));
    } else if (row.file == File::Tokenizer) {
      json tokenizer = bert.tokenizer;
      tokenizer["post_processor"]["single"][0] = "@value@";
      testing::write_file(dir / "tokenizer.json", splice(tokenizer, row.raw));
    } else {
      testing::write_file(dir / "model.safetensors",
                          weights_with_dtype(bert.safetensors(), row.raw));
    }
    auto model = build_embedding_model(dir / "config.json", dir / "tokenizer.json",
                                       dir / "model.safetensors");
    // The assertion ends the whole test, not just the row, because error() is read right after it.
    ASSERT_FALSE(model);
    // rfind() with position 0 matches only at the start, so this is a prefix test. The printed
    // text is cut to 300 bytes in case the error does carry the huge value.
    EXPECT_EQ(model.error().rfind(row.prefix, 0), 0u) << model.error().substr(0, 300);
    EXPECT_LT(model.error().size(), 400u) << model.error().substr(0, 300);
  }
}

TEST(HostileModelFiles, ValueHintsAreShortAndFlat) {
  // Containers are described by their outer count alone, whatever they hold. Strings are cut after
  // 64 bytes, not characters: "é" takes two bytes in UTF-8, so 62 of the 63 x's that follow it
  // remain.
  struct Row {
    json value;
    std::string hint;
  } rows[] = {
      {json::array(), "an array of 0 elements"},
      {json::array({json::array({1})}), "an array of 1 element"},
      {json::object({{"a", 1}, {"b", 2}}), "an object of 2 members"},
      {json("gelu"), "\"gelu\""},
      {json(std::string(100, 'x')), "\"" + std::string(64, 'x') + "…\""},
      {json("é" + std::string(63, 'x')), "\"é" + std::string(62, 'x') + "…\""},
      {json(-3), "-3"},
      {json(true), "true"},
      {json(nullptr), "null"},
  };
  for (const Row& row : rows) EXPECT_EQ(base::json_value_hint(row.value), row.hint);
}

// A file past its bound is refused before it is read, whatever it holds: a
// tokenizer whose vocabulary is one long line, a weights file grown long.
TEST(HostileModelFiles, FilesLargerThanTheModelsAreRefusedUnread) {
  testing::TinyBertOptions options;
  options.layers = 1;
  const testing::TinyBert bert = testing::make_tiny_bert(options);
  struct Row {
    const char* file;
    // A function instead of a string, so each large text is built only when its row runs.
    std::function<std::string()> contents;
    const char* prefix;
  } rows[] = {
      {"config.json",
       [&] {
         json config = bert.config;
         // 65 << 10 is 66,560 spaces. The file is still valid JSON, so its size is the only thing
         // to object to.
         config["padding"] = std::string(65 << 10, ' ');
         return config.dump();
       },
       "Failed to read config: config.json holds "},
      {"tokenizer.json",
       [&] {
         json tokenizer = bert.tokenizer;
         // A single vocabulary key of 9,437,184 characters puts the file above 9 MiB by itself.
         tokenizer["model"]["vocab"][std::string(9 << 20, 'a')] = 0;
         return tokenizer.dump();
       },
       "Failed to load tokenizer: tokenizer.json holds "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    TempDir dir;
    bert.write(dir.path());
    testing::write_file(dir / row.file, row.contents());
    auto model = build_embedding_model(dir / "config.json", dir / "tokenizer.json",
                                       dir / "model.safetensors");
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().rfind(row.prefix, 0), 0u) << model.error().substr(0, 300);
  }
  TempDir dir;
  bert.write(dir.path());
  // Growing the file in place appends zero bytes and leaves the good header and tensors at its
  // start. The new size is 268,435,457 bytes, one more than 256 MiB, and no such buffer is built
  // in memory.
  std::filesystem::resize_file(dir / "model.safetensors", (std::uint64_t{256} << 20) + 1);
  auto model =
      build_embedding_model(dir / "config.json", dir / "tokenizer.json", dir / "model.safetensors");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().rfind("Failed to load weights: model.safetensors holds ", 0), 0u)
      << model.error();
}

}  // namespace hostile_model
}  // namespace ormelk::embeddings
