// Building the model from its three files: each damaged file gives the
// failure text of its step; the weights file is checked before any read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "embeddings/bert_config.hpp"
#include "embeddings/embedding_model.hpp"
#include "embeddings/safetensors.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_bert.hpp"

namespace ormelk::embeddings {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TinyBert;

// With one layer in the generated weights, a config that asks for three has no tensors to find for
// layers 1 and 2; the last row of the failure table depends on that.
testing::TinyBertOptions one_layer() {
  testing::TinyBertOptions options;
  options.layers = 1;
  return options;
}

// Returns the build's error text, or the empty string when the model was built, so comparing the
// result with "" is how the tests below assert success. The fixture is written anew into a
// directory of its own on each call, which lets one const TinyBert serve many damages.
std::string build_error(const TinyBert& bert, const std::function<void(const TempDir&)>& damage) {
  TempDir dir;
  bert.write(dir.path());
  // The damage has to follow the write, which would otherwise put the intact files back over it.
  damage(dir);
  auto model =
      build_embedding_model(dir / "config.json", dir / "tokenizer.json", dir / "model.safetensors");
  return model ? std::string() : model.error();
}

// Edits the config that build_error has already written, so it works only from inside a damage
// callback. The other keys keep their values, which ties a failure to the one change made here.
void rewrite_config(const TempDir& dir, const std::function<void(json&)>& change) {
  json config = json::parse(testing::read_file(dir / "config.json"));
  change(config);
  testing::write_file(dir / "config.json", config.dump());
}

// The rows go stage by stage through config reading, config parsing, tokenizer, weights and model,
// and the prefix tells which stage gave up. The byte 0xFF cannot occur in UTF-8, so the first row
// counts as a read failure, while the cut-off "[1" is readable text that fails to parse. Seven
// heads fail because 384 features do not divide by 7 (7 * 54 = 378).
TEST(ModelLoad, FailureTextOfEachStep) {
  const TinyBert bert = testing::make_tiny_bert(one_layer());
  struct Row {
    // Rows that end at the colon leave the detail after it open; the others also pin the field,
    // tensor or reason.
    const char* prefix;
    std::function<void(const TempDir&)> damage;
  } rows[] = {
      {"Failed to read config: ",
       [](const TempDir& d) { testing::write_file(d / "config.json", "{\"a\": \"\xff\"}"); }},
      {"Failed to read config: ",
       [](const TempDir& d) { std::filesystem::remove(d / "config.json"); }},
      {"Failed to parse config: missing field `hidden_size`",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c.erase("hidden_size"); }); }},
      {"Failed to parse config: ",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c["hidden_act"] = "swish"; }); }},
      {"Failed to parse config: ",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c["vocab_size"] = -1; }); }},
      {"Failed to parse config: ",
       [](const TempDir& d) { testing::write_file(d / "config.json", "[1"); }},
      {"Failed to load tokenizer: ",
       [](const TempDir& d) { testing::write_file(d / "tokenizer.json", "{\"model\": {}}"); }},
      {"Failed to load weights: ",
       [](const TempDir& d) { testing::write_file(d / "model.safetensors", "\x10"); }},
      {"Failed to load model: cannot find tensor encoder.layer.0.output.dense.weight",
       [](const TempDir& d) {
         // The tensor is erased from a second model because the rows share `bert`. The file
         // written is still well formed, so the weights load and the failure comes later, when the
         // tensor is looked up by name.
         TinyBert partial = testing::make_tiny_bert(one_layer());
         partial.tensors.erase("encoder.layer.0.output.dense.weight");
         testing::write_file(d / "model.safetensors", partial.safetensors());
       }},
      {"Failed to load model: shape mismatch",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c["intermediate_size"] = 256; }); }},
      {"Failed to load model: ",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c["num_attention_heads"] = 7; }); }},
      {"Failed to load model: ",
       [](const TempDir& d) { rewrite_config(d, [](json& c) { c["num_hidden_layers"] = 3; }); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    std::string error = build_error(bert, row.damage);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test. A build that succeeds gives an empty error, hence npos, and fails here too.
    EXPECT_EQ(error.rfind(row.prefix, 0), 0u) << error;
  }
}

TEST(ModelLoad, OptionalConfigKeysMayBeAbsentAndUnknownOnesAreIgnored) {
  const TinyBert bert = testing::make_tiny_bert(one_layer());
  std::string error = build_error(bert, [](const TempDir& d) {
    rewrite_config(d, [](json& c) {
      for (const char* key :
           {"position_embedding_type", "use_cache", "classifier_dropout", "model_type"}) {
        // Erasing a key that is absent does nothing, so the list may name keys the generated
        // config lacks.
        c.erase(key);
      }
      c["something_new"] = {1, 2, 3};
    });
  });
  EXPECT_EQ(error, "");
}

// Here the names in the file carry "bert.", the config's model_type plus a dot, while the config
// itself stays as generated.
TEST(ModelLoad, TensorsUnderTheModelTypePrefixAreFound) {
  TinyBert bert = testing::make_tiny_bert(one_layer());
  // Values and shapes are both keyed by tensor name and must be renamed together. New maps keep
  // the loop from inserting into the map it is walking.
  std::map<std::string, std::vector<float>> renamed;
  std::map<std::string, std::vector<std::uint64_t>> shapes;
  for (auto& [name, values] : bert.tensors) {
    renamed["bert." + name] = values;
    shapes["bert." + name] = bert.shapes[name];
  }
  bert.tensors = renamed;
  bert.shapes = shapes;
  EXPECT_EQ(build_error(bert, [](const TempDir&) {}), "");
}

// Uses the generator's default options, hence two layers and not the one of one_layer().
TEST(BertConfig, ReadsTheRecord) {
  BertConfig c = parse_bert_config(testing::make_tiny_bert().config.dump());
  EXPECT_EQ(c.hidden_size, 384u);
  EXPECT_EQ(c.num_hidden_layers, 2u);
  EXPECT_EQ(c.hidden_act, HiddenAct::Gelu);
  EXPECT_DOUBLE_EQ(c.layer_norm_eps, 1e-12);
  EXPECT_TRUE(c.use_cache);
  EXPECT_EQ(c.model_type, "bert");
  EXPECT_FALSE(c.classifier_dropout);
}

// Header bytes: an 8-byte little-endian length, then the text.
std::string with_header(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  // The length is copied in the host's byte order, which is little-endian on a little-endian host.
  // For the header "{}" the result is 02 and seven zero bytes, then the two characters: ten bytes
  // before the data.
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

// Opening the file must already fail, before a tensor is asked for. The ten-byte "{}" file cut to
// nine promises two header bytes and holds one. The huge length is 2^63 - 1, so adding the 8
// prefix bytes leaves the signed 64-bit range. The overflowing shape multiplies to 2^68, which
// wraps to 0 in 64 bits and would then agree with its empty range [0,0].
TEST(TensorFile, RefusesEveryInconsistentHeader) {
  struct Row {
    const char* what;
    // The whole file image. Rows built from raw bytes give std::string an explicit length, since a
    // zero byte would end a plain literal early.
    std::string bytes;
  } rows[] = {
      {"empty file", ""},
      {"short length", std::string("\x02\x00\x00", 3)},
      {"length past the end", with_header("{}", "").substr(0, 9)},
      {"huge length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10)},
      {"not json", with_header("{\"a\":", "")},
      {"not an object", with_header("[1,2]", "")},
      {"unknown dtype",
       with_header(R"({"t":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", "x")},
      {"range past the data",
       with_header(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234")},
      {"reversed range",
       with_header(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", "12341234")},
      {"shape bigger than range",
       with_header(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "12341234")},
      {"overflowing shape",
       with_header(
           R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,0]}})", "")},
      {"negative dimension",
       with_header(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "1234")},
      {"offsets missing", with_header(R"({"t":{"dtype":"F32","shape":[1]}})", "1234")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    testing::write_file(dir / "w.safetensors", row.bytes);
    // The type matters: a JSON library exception that escaped unconverted is not a
    // std::runtime_error and would fail the row.
    EXPECT_THROW(TensorFile::open(dir / "w.safetensors"), std::runtime_error);
  }
}

TEST(TensorFile, ReadsTensorsAndChecksRequestedShapes) {
  TempDir dir;
  // F32 [2] = {1, -2}, F16 [1] = 1.5 (0x3E00), BF16 [1] = -0.5 (0xBF00), I32 [1].
  std::string data;
  float values[2] = {1.0f, -2.0f};
  // Offsets in the header count from the start of this data, not of the file: "a" takes bytes 0 to
  // 7, "h" 8 and 9, "b" 10 and 11, "i" 12 to 15.
  data.append(reinterpret_cast<const char*>(values), 8);
  // Low byte first, with the length given because the literal starts with a zero byte. 0x3E00 has
  // exponent 15 - 15 = 0 and half the fraction, so 1.5; 0xBF00 is the upper half of the float
  // 0xBF000000, so -0.5.
  data.append("\x00\x3e\x00\xbf", 4);
  data.append("\x01\x00\x00\x00", 4);
  testing::write_file(dir / "w.safetensors",
                      with_header(R"({"__metadata__":{"format":"pt"},)"
                                  R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                  R"("h":{"dtype":"F16","shape":[1],"data_offsets":[8,10]},)"
                                  R"("b":{"dtype":"BF16","shape":[1],"data_offsets":[10,12]},)"
                                  R"("i":{"dtype":"I32","shape":[1],"data_offsets":[12,16]}})",
                                  data));
  auto file = TensorFile::open(dir / "w.safetensors");
  FloatTensor a = file->floats("a", {2});
  EXPECT_EQ(a.data()[0], 1.0f);
  EXPECT_EQ(a.data()[1], -2.0f);
  EXPECT_EQ(file->floats("h", {1}).data()[0], 1.5f);
  EXPECT_EQ(file->floats("b", {1}).data()[0], -0.5f);
  // An I32 tensor does not stop the file from opening; it is refused when asked for as floats.
  EXPECT_THROW(file->floats("i", {1}), std::runtime_error);
  // {1, 2} has as many elements as {2}, but the dimensions themselves must match, not just their
  // product.
  EXPECT_THROW(file->floats("a", {1, 2}), std::runtime_error);
  EXPECT_THROW(file->floats("missing", {1}), std::runtime_error);
}

}  // namespace
}  // namespace ormelk::embeddings
