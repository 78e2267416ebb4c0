// Reading "tokenizer.json" into a Tokenizer: each component object is checked
// for its "type" and its fields; unknown component types are refused.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/json_error.hpp"
#include "embeddings/model_json.hpp"
#include "embeddings/tokenizer.hpp"
#include "embeddings/unicode.hpp"

namespace ormelk::embeddings {

using nlohmann::json;

namespace {

// Marked noreturn so that value-returning functions such as direction() and read_root() can end in
// a call to it without a return statement.
[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

// The member `key` of `object`, or null when it has none; a reference, so
// that reading a component never copies it (the vocabulary is most of the
// file).
const json& member(const json& object, const char* key) {
  // Shared by all calls, so the returned reference stays valid after the function has returned.
  static const json kNull;
  // find() on a JSON value that is not an object gives end(), so such a value reads as having no
  // members.
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// `value`, or `fallback` when it is null.
const json& or_else(const json& value, const json& fallback) {
  // Returns one of its two arguments by reference, so `fallback` must outlive the result; the
  // callers pass function-local statics.
  return value.is_null() ? fallback : value;
}

// A missing member and an explicit null both give the fallback. A value of another type is
// refused, never converted.
bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(fmt::format("`{}` must be a boolean", key));
  return it->get<bool>();
}

std::uint64_t count(const json& object, const char* key, std::uint64_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  // The JSON parser stores a non-negative integer as unsigned, so 512 passes while -1 and 512.0
  // are refused.
  if (!it->is_number_unsigned()) fail(fmt::format("`{}` must be an unsigned integer", key));
  return it->get<std::uint64_t>();
}

std::uint32_t id_value(const json& value, const char* what) {
  // The type is tested first because get() on a string would throw the JSON library's own
  // exception. 4294967295 is still accepted, 4294967296 is not, so the narrowing below loses
  // nothing.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    fail(fmt::format("{} must be a token id, found {}", what, base::json_value_hint(value)));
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

// Names are matched with their exact case; a missing or null direction means Right.
Direction direction(const json& object) {
  std::string value = text(object, "direction", "Right");
  if (value == "Right") return Direction::Right;
  if (value == "Left") return Direction::Left;
  fail(fmt::format("unknown direction `{}`", value));
}

}  // namespace

// Fills a Tokenizer's private members through the friendship the class grants. Each read_ step
// checks one section of the file and throws on the first fault; a section that is optional and
// null leaves its member unset.
class TokenizerReader {
 public:
  // Takes the vocabulary's texts out of `root` rather than copying them.
  static std::shared_ptr<const Tokenizer> read(json& root) {
    if (!root.is_object()) fail("expected a JSON object");
    // The constructor is private, so std::make_shared could not call it. If a later step throws,
    // this pointer frees the half-filled object and no caller ever sees it.
    std::shared_ptr<Tokenizer> t(new Tokenizer());
    // read_model needs a mutable reference, which the constant null behind member() cannot
    // provide. A missing model therefore arrives as this null and is refused by type_of.
    json none;
    auto model = root.find("model");
    read_model(*t, model == root.end() ? none : *model);
    // Must run before read_added_tokens, which passes token contents through the normaliser stored
    // here.
    read_normalizer(*t, member(root, "normalizer"));
    read_pre_tokenizer(*t, member(root, "pre_tokenizer"));
    read_post_processor(*t, member(root, "post_processor"));
    static const json kNoTokens = json::array();
    read_added_tokens(*t, or_else(member(root, "added_tokens"), kNoTokens));
    read_truncation(*t, member(root, "truncation"));
    read_padding(*t, member(root, "padding"));
    return t;
  }

 private:
  // Empties the vocabulary object inside `model` while reading it, so the same JSON cannot be read
  // a second time.
  static void read_model(Tokenizer& t, json& model) {
    std::string type = type_of(model, "model");
    if (type != "WordPiece") fail(fmt::format("unknown model type `{}`", type));
    auto vocab_json = model.find("vocab");
    if (vocab_json == model.end() || !vocab_json->is_object()) fail("WordPiece model has no vocab");
    auto& entries = vocab_json->get_ref<json::object_t&>();
    Vocabulary vocab;
    vocab.reserve(entries.size());
    // Detaches one map node per round, moves its key into the hash map and frees the node, so the
    // vocabulary never exists twice in memory. Only a detached node gives mutable access to its
    // key, which the move needs. Keys are unique in the JSON object, so emplace never meets a
    // duplicate.
    while (!entries.empty()) {
      auto entry = entries.extract(entries.begin());
      const std::uint32_t id = id_value(entry.mapped(), "a vocab id");
      vocab.emplace(std::move(entry.key()), id);
    }
    // The remaining settings are still intact, as only `vocab` was emptied. The constructor throws
    // if the unknown token is not among the entries just moved.
    t.model_ = std::make_unique<WordPiece>(std::move(vocab), text(model, "unk_token", "[UNK]"),
                                           text(model, "continuing_subword_prefix", "##"),
                                           count(model, "max_input_chars_per_word", 100));
  }

  static void read_normalizer(Tokenizer& t, const json& normalizer) {
    // Without a normaliser, added tokens marked as normalised keep their content as written.
    if (normalizer.is_null()) return;
    std::string type = type_of(normalizer, "normalizer");
    if (type != "BertNormalizer") fail(fmt::format("unknown normalizer type `{}`", type));
    BertNormalizer n;
    n.clean_text = flag(normalizer, "clean_text", true);
    n.handle_chinese_chars = flag(normalizer, "handle_chinese_chars", true);
    n.lowercase = flag(normalizer, "lowercase", true);
    // Follows `lowercase` when absent or null, so that field has to be read first: lowercase false
    // with no strip_accents gives false for both.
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
    const json& pattern = member(pre, "pattern");
    bool is_regex = pattern.is_object() && pattern.contains("Regex");
    // The pattern must have exactly one member, which makes begin() the "String" or "Regex" entry
    // just found. The object test comes first, so begin() is dereferenced only on an object with a
    // member.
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
    // A linear search is enough for this short table; the name must match a row exactly, including
    // case.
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

  // Turns the "single" template into pieces in template order. With special_tokens giving "[CLS]"
  // the ids [101], a SpecialToken item "[CLS]" becomes a piece holding {101}, and a Sequence item
  // "A" becomes a piece with no ids, which stands for the text.
  static void read_post_processor(Tokenizer& t, const json& post) {
    if (post.is_null()) return;
    std::string type = type_of(post, "post_processor");
    if (type != "TemplateProcessing") fail(fmt::format("unknown post_processor type `{}`", type));
    static const json kNoSpecials = json::object();
    const json& specials = or_else(member(post, "special_tokens"), kNoSpecials);
    const json& single = member(post, "single");
    if (!single.is_array()) fail("TemplateProcessing has no single template");
    std::vector<TemplatePiece> pieces;
    for (const json& item : single) {
      if (!item.is_object() || item.size() != 1)
        fail("invalid template piece " + base::json_value_hint(item));
      // Each item is an object with one member: its key is the kind of piece and its value holds
      // the id and type_id.
      const std::string kind = item.begin().key();
      const json& body = item.begin().value();
      TemplatePiece piece;
      piece.type_id = static_cast<std::uint32_t>(count(body, "type_id", 0));
      std::string name = text(body, "id", "");
      if (kind == "SpecialToken") {
        auto special = specials.find(name);
        // An empty id list is refused because a piece without special ids means the text itself,
        // so the token would turn into another copy of the text. contains() must come before the
        // indexing, since a const JSON object may not be indexed by a missing key.
        if (special == specials.end() || !special->contains("ids") ||
            !(*special)["ids"].is_array() || (*special)["ids"].empty()) {
          fail(fmt::format("missing special token `{}` in the template", name));
        }
        for (const json& id : (*special)["ids"]) piece.special_ids.push_back(id_value(id, "an id"));
      } else if (kind != "Sequence" || name != "A") {
        fail("invalid template piece " + base::json_value_hint(item));
      }
      pieces.push_back(std::move(piece));
    }
    t.template_ = std::move(pieces);
  }

  static void read_added_tokens(Tokenizer& t, const json& list) {
    if (!list.is_array()) fail("`added_tokens` must be an array");
    for (const json& item : list) {
      if (!item.is_object() || !item.contains("content") || !item["content"].is_string()) {
        fail("invalid added token " + base::json_value_hint(item));
      }
      AddedToken token;
      token.id = id_value(member(item, "id"), "an added token's id");
      // Held as code points, so the length compared in the sort below counts characters rather
      // than UTF-8 bytes.
      token.content = unicode::decode(item["content"].get<std::string>());
      token.single_word = flag(item, "single_word", false);
      token.lstrip = flag(item, "lstrip", false);
      token.rstrip = flag(item, "rstrip", false);
      // The default is the opposite of `special`: a special token is matched in the raw text and
      // an ordinary one in the normalised text, unless the file says otherwise.
      token.normalized = flag(item, "normalized", !flag(item, "special", false));
      // These tokens are searched for in normalised text, so their content must take the same
      // form; with a lower-casing normaliser, "Foo" could otherwise never match.
      if (token.normalized && t.normalizer_)
        token.content = t.normalizer_->normalize(token.content);
      (token.normalized ? t.normalized_tokens_ : t.raw_tokens_).push_back(std::move(token));
    }
    // Puts longer contents first, so a scan in list order meets "ab" before its prefix "a". The
    // sort is stable, which keeps tokens of equal length in file order, and it runs after
    // normalisation because that can change lengths.
    auto longest_first = [](const AddedToken& a, const AddedToken& b) {
      return a.content.size() > b.content.size();
    };
    std::stable_sort(t.raw_tokens_.begin(), t.raw_tokens_.end(), longest_first);
    std::stable_sort(t.normalized_tokens_.begin(), t.normalized_tokens_.end(), longest_first);
  }

  static void read_truncation(Tokenizer& t, const json& truncation) {
    // A null section leaves truncation_ unset, which differs from an empty object: that one turns
    // truncation on with the defaults, 512 tokens and LongestFirst.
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
    static const json kBatchLongest = "BatchLongest";
    // The strategy is either the string "BatchLongest" or an object such as {"Fixed": 128}. The
    // object sets `fixed` to 128, while the string leaves it empty.
    const json& strategy = or_else(member(padding, "strategy"), kBatchLongest);
    if (strategy.is_object() && strategy.contains("Fixed")) {
      out.fixed = count(strategy, "Fixed", 0);
    } else if (strategy != "BatchLongest") {
      fail("unknown padding strategy " + base::json_value_hint(strategy));
    }
    out.direction = direction(padding);
    out.pad_to_multiple_of = count(padding, "pad_to_multiple_of", 0);
    out.pad_id = static_cast<std::uint32_t>(count(padding, "pad_id", 0));
    out.pad_type_id = static_cast<std::uint32_t>(count(padding, "pad_type_id", 0));
    t.padding_ = out;
  }
};

namespace {

std::shared_ptr<const Tokenizer> read_root(json& root) {
  try {
    // Exceptions of the JSON library become std::runtime_error here, the only type that load() and
    // parse() document.
    return TokenizerReader::read(root);
  } catch (const json::exception& e) {
    fail(base::json_error_text(e));
  }
}

}  // namespace

std::shared_ptr<const Tokenizer> Tokenizer::parse(std::string_view json_text) {
  // A private copy of the document, which the reader is free to take apart.
  json root = parse_model_json(json_text);
  return read_root(root);
}

std::shared_ptr<const Tokenizer> Tokenizer::load(const std::filesystem::path& path) {
  // Binary mode avoids newline translation, which on some platforms would make the bytes read
  // fewer than the file's size.
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("cannot open {}", path.string()));
  std::error_code ec;
  // The error_code overload lets a failure be reported in the same form as the others instead of
  // as a filesystem_error.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) fail(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  // One buffer of the file's size, given back once the text is parsed.
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Catches a read error and a file that shrank after its size was taken, before a cut-off text
  // reaches the parser.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    fail(fmt::format("cannot read {}", path.string()));
  }
  json root = parse_model_json(text);
  // Swapping with a temporary releases the buffer, whereas clear() would keep its capacity. It
  // happens before read_root, so the raw text is gone while the vocabulary is being built.
  std::string().swap(text);
  return read_root(root);
}

}  // namespace ormelk::embeddings
