// Reading "tokenizer.json" into a Tokenizer: each component object is checked
// for its "type" and its fields; unknown component types are refused.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/json_error.hpp"
#include "embeddings/tokenizer.hpp"
#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {

using nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(fmt::format("`{}` must be a boolean", key));
  return it->get<bool>();
}

std::uint64_t count(const json& object, const char* key, std::uint64_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned()) fail(fmt::format("`{}` must be an unsigned integer", key));
  return it->get<std::uint64_t>();
}

std::uint32_t id_value(const json& value, const char* what) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    fail(fmt::format("{} must be a token id, found {}", what, value.dump()));
  }
  return value.get<std::uint32_t>();
}

std::string text(const json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

std::string type_of(const json& component, const char* what) {
  if (!component.is_object()) fail(fmt::format("{} must be an object", what));
  auto it = component.find("type");
  if (it == component.end() || !it->is_string()) fail(fmt::format("{} has no type", what));
  return it->get<std::string>();
}

Direction direction(const json& object) {
  std::string value = text(object, "direction", "Right");
  if (value == "Right") return Direction::Right;
  if (value == "Left") return Direction::Left;
  fail(fmt::format("unknown direction `{}`", value));
}

}  // namespace

class TokenizerReader {
 public:
  static std::shared_ptr<const Tokenizer> read(const json& root) {
    if (!root.is_object()) fail("expected a JSON object");
    std::shared_ptr<Tokenizer> t(new Tokenizer());
    read_model(*t, root.value("model", json()));
    read_normalizer(*t, root.value("normalizer", json()));
    read_pre_tokenizer(*t, root.value("pre_tokenizer", json()));
    read_post_processor(*t, root.value("post_processor", json()));
    read_added_tokens(*t, root.value("added_tokens", json::array()));
    read_truncation(*t, root.value("truncation", json()));
    read_padding(*t, root.value("padding", json()));
    return t;
  }

 private:
  static void read_model(Tokenizer& t, const json& model) {
    std::string type = type_of(model, "model");
    if (type != "WordPiece") fail(fmt::format("unknown model type `{}`", type));
    const json& vocab_json = model.value("vocab", json());
    if (!vocab_json.is_object()) fail("WordPiece model has no vocab");
    Vocabulary vocab;
    for (const auto& [piece, id] : vocab_json.items())
      vocab.emplace(piece, id_value(id, "a vocab id"));
    t.model_ = std::make_unique<WordPiece>(std::move(vocab), text(model, "unk_token", "[UNK]"),
                                           text(model, "continuing_subword_prefix", "##"),
                                           count(model, "max_input_chars_per_word", 100));
  }

  static void read_normalizer(Tokenizer& t, const json& normalizer) {
    if (normalizer.is_null()) return;
    std::string type = type_of(normalizer, "normalizer");
    if (type != "BertNormalizer") fail(fmt::format("unknown normalizer type `{}`", type));
    BertNormalizer n;
    n.clean_text = flag(normalizer, "clean_text", true);
    n.handle_chinese_chars = flag(normalizer, "handle_chinese_chars", true);
    n.lowercase = flag(normalizer, "lowercase", true);
    n.strip_accents = flag(normalizer, "strip_accents", n.lowercase);
    t.normalizer_ = n;
  }

  static void read_pre_tokenizer(Tokenizer& t, const json& pre) {
    if (pre.is_null()) return;
    std::string type = type_of(pre, "pre_tokenizer");
    if (type == "BertPreTokenizer") {
      t.pre_tokenizer_ = std::make_unique<BertPreTokenizer>();
      return;
    }
    if (type != "Split") fail(fmt::format("unknown pre_tokenizer type `{}`", type));
    const json& pattern = pre.value("pattern", json());
    bool is_regex = pattern.is_object() && pattern.contains("Regex");
    if (!pattern.is_object() || pattern.size() != 1 || !(is_regex || pattern.contains("String")) ||
        !pattern.begin()->is_string()) {
      fail("Split pre_tokenizer needs a pattern {\"String\": …} or {\"Regex\": …}");
    }
    static constexpr std::pair<const char*, SplitPreTokenizer::Behavior> kBehaviors[] = {
        {"Removed", SplitPreTokenizer::Behavior::Removed},
        {"Isolated", SplitPreTokenizer::Behavior::Isolated},
        {"MergedWithPrevious", SplitPreTokenizer::Behavior::MergedWithPrevious},
        {"MergedWithNext", SplitPreTokenizer::Behavior::MergedWithNext},
        {"Contiguous", SplitPreTokenizer::Behavior::Contiguous},
    };
    std::string behavior = text(pre, "behavior", "");
    auto it = std::find_if(std::begin(kBehaviors), std::end(kBehaviors),
                           [&](const auto& b) { return behavior == b.first; });
    if (it == std::end(kBehaviors)) fail(fmt::format("unknown Split behavior `{}`", behavior));
    try {
      t.pre_tokenizer_ = std::make_unique<SplitPreTokenizer>(
          pattern.begin()->get<std::string>(), is_regex, it->second, flag(pre, "invert", false));
    } catch (const std::runtime_error& e) {
      fail(fmt::format("invalid Split pattern: {}", e.what()));
    }
  }

  static void read_post_processor(Tokenizer& t, const json& post) {
    if (post.is_null()) return;
    std::string type = type_of(post, "post_processor");
    if (type != "TemplateProcessing") fail(fmt::format("unknown post_processor type `{}`", type));
    const json& specials = post.value("special_tokens", json::object());
    const json& single = post.value("single", json());
    if (!single.is_array()) fail("TemplateProcessing has no single template");
    std::vector<TemplatePiece> pieces;
    for (const json& item : single) {
      if (!item.is_object() || item.size() != 1) fail("invalid template piece " + item.dump());
      const std::string kind = item.begin().key();
      const json& body = item.begin().value();
      TemplatePiece piece;
      piece.type_id = static_cast<std::uint32_t>(count(body, "type_id", 0));
      std::string name = text(body, "id", "");
      if (kind == "SpecialToken") {
        auto special = specials.find(name);
        if (special == specials.end() || !special->contains("ids") ||
            !(*special)["ids"].is_array() || (*special)["ids"].empty()) {
          fail(fmt::format("missing special token `{}` in the template", name));
        }
        for (const json& id : (*special)["ids"]) piece.special_ids.push_back(id_value(id, "an id"));
      } else if (kind != "Sequence" || name != "A") {
        fail("invalid template piece " + item.dump());
      }
      pieces.push_back(std::move(piece));
    }
    t.template_ = std::move(pieces);
  }

  static void read_added_tokens(Tokenizer& t, const json& list) {
    if (!list.is_array()) fail("`added_tokens` must be an array");
    for (const json& item : list) {
      if (!item.is_object() || !item.contains("content") || !item["content"].is_string()) {
        fail("invalid added token " + item.dump());
      }
      AddedToken token;
      token.id = id_value(item.value("id", json()), "an added token's id");
      token.content = unicode::decode(item["content"].get<std::string>());
      token.single_word = flag(item, "single_word", false);
      token.lstrip = flag(item, "lstrip", false);
      token.rstrip = flag(item, "rstrip", false);
      token.normalized = flag(item, "normalized", !flag(item, "special", false));
      if (token.normalized && t.normalizer_)
        token.content = t.normalizer_->normalize(token.content);
      (token.normalized ? t.normalized_tokens_ : t.raw_tokens_).push_back(std::move(token));
    }
    auto longest_first = [](const AddedToken& a, const AddedToken& b) {
      return a.content.size() > b.content.size();
    };
    std::stable_sort(t.raw_tokens_.begin(), t.raw_tokens_.end(), longest_first);
    std::stable_sort(t.normalized_tokens_.begin(), t.normalized_tokens_.end(), longest_first);
  }

  static void read_truncation(Tokenizer& t, const json& truncation) {
    if (truncation.is_null()) return;
    if (!truncation.is_object()) fail("`truncation` must be an object");
    Truncation out;
    out.max_length = count(truncation, "max_length", 512);
    out.direction = direction(truncation);
    std::string strategy = text(truncation, "strategy", "LongestFirst");
    if (strategy == "LongestFirst") {
      out.strategy = Truncation::Strategy::LongestFirst;
    } else if (strategy == "OnlyFirst") {
      out.strategy = Truncation::Strategy::OnlyFirst;
    } else if (strategy == "OnlySecond") {
      out.strategy = Truncation::Strategy::OnlySecond;
    } else {
      fail(fmt::format("unknown truncation strategy `{}`", strategy));
    }
    t.truncation_ = out;
  }

  static void read_padding(Tokenizer& t, const json& padding) {
    if (padding.is_null()) return;
    if (!padding.is_object()) fail("`padding` must be an object");
    Padding out;
    const json& strategy = padding.value("strategy", json("BatchLongest"));
    if (strategy.is_object() && strategy.contains("Fixed")) {
      out.fixed = count(strategy, "Fixed", 0);
    } else if (strategy != "BatchLongest") {
      fail("unknown padding strategy " + strategy.dump());
    }
    out.direction = direction(padding);
    out.pad_to_multiple_of = count(padding, "pad_to_multiple_of", 0);
    out.pad_id = static_cast<std::uint32_t>(count(padding, "pad_id", 0));
    out.pad_type_id = static_cast<std::uint32_t>(count(padding, "pad_type_id", 0));
    t.padding_ = out;
  }
};

std::shared_ptr<const Tokenizer> Tokenizer::parse(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    fail(base::json_error_text(e, json_text));
  }
  try {
    return TokenizerReader::read(root);
  } catch (const json::exception& e) {
    fail(base::json_error_text(e));
  }
}

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("cannot open {}", path.string()));
  std::ostringstream contents;
  contents << in.rdbuf();
  if (!in.good() && !in.eof()) fail(fmt::format("cannot read {}", path.string()));
  return parse(contents.str());
}

}  // namespace ormelk::embeddings
