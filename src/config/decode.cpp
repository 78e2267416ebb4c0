/*
 * Turns TOML into configuration records and reports failures with a key path and source excerpt.
 * Each record decoder starts from a default-constructed record, lists its members as Field entries
 * whose callbacks write into it, and hands the list to decode_record. A failing value throws
 * DecodeError, which gathers path segments as it passes through the enclosing with_segment calls.
 * run_decoder catches it at the public entry points and rethrows it as a ServiceError.
 * parse_config_text adds the steps before that: byte order mark, nesting limit and TOML syntax.
 */
#include "config/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/text.hpp"
#include "config/toml_depth.hpp"

namespace ormelk::config {
namespace {

using base::ServiceError;

// A decoding failure on its way up: the reason, the key path collected while
// unwinding (innermost first) and the position of the offending value.
struct DecodeError {
  std::string reason;
  // For a bad port in the server table this holds "port", then "server"; throw_rendered reads it
  // backwards.
  std::vector<std::string> path;
  std::optional<toml::source_position> position;
};

bool has_position(const toml::source_position& p) { return p.line > 0; }

[[noreturn]] void fail(std::string reason, const toml::node& at) {
  DecodeError error{std::move(reason), {}, std::nullopt};
  // Left empty when the node has no position, so that with_segment can supply one from an
  // enclosing value.
  if (has_position(at.source().begin)) error.position = at.source().begin;
  throw error;
}

// The kind and value found, as shown in invalid-type errors.
std::string describe(const toml::node& node) {
  // The node type selects the case, so dereferencing the optional from value() in each scalar case
  // cannot hit an empty one.
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + detail::toml_quote(*node.value<std::string_view>());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("float `{}`", detail::toml_float(*node.value<double>()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>());
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

[[noreturn]] void invalid_type(const toml::node& node, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(node), expected), node);
}

std::string decode_string(const toml::node& node) {
  if (auto s = node.value_exact<std::string>()) return *s;
  invalid_type(node, "a string");
}

bool decode_bool(const toml::node& node) {
  // value_exact skips the conversions that value() would allow, so `enabled = 1` is a type error
  // and not true.
  if (auto b = node.value_exact<bool>()) return *b;
  invalid_type(node, "a boolean");
}

// TOML integers are signed 64-bit, so negatives are refused for every width. The upper bound is
// compiled in only for narrower types, because the maximum of a 64-bit unsigned type does not fit
// the signed comparison. For u16, 65535 passes and 65536 fails; a u64 member can receive at most
// the signed 64-bit maximum.
template <class T>
T decode_unsigned(const toml::node& node, std::string_view width) {
  auto v = node.value_exact<std::int64_t>();
  if (!v) invalid_type(node, width);
  bool in_range = *v >= 0;
  if constexpr (sizeof(T) < sizeof(std::int64_t)) {
    in_range = in_range && *v <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }
  if (!in_range) fail(fmt::format("invalid value: integer `{}`, expected {}", *v, width), node);
  return static_cast<T>(*v);
}

double decode_float(const toml::node& node) {
  if (auto d = node.value_exact<double>()) return *d;
  // Integers are accepted for float members, so `similarity_threshold = 1` reads as 1.0.
  if (auto i = node.value_exact<std::int64_t>()) return static_cast<double>(*i);
  invalid_type(node, "f64");
}

StorageBackend decode_storage(const toml::node& node) {
  auto s = node.value_exact<std::string>();
  // A value of another type and an unknown string give different messages. The names are matched
  // exactly, including case.
  if (!s) invalid_type(node, "enum StorageBackend (\"db\" or \"ephemeral\")");
  if (*s == "db") return StorageBackend::Db;
  if (*s == "ephemeral") return StorageBackend::Ephemeral;
  fail(fmt::format("unknown variant {}, expected \"db\" or \"ephemeral\"", detail::toml_quote(*s)),
       node);
}

// One member of a record: its key, an optional second key filling the same
// member, whether the key is required, and how its value is decoded.
struct Field {
  std::string_view name;
  // The callbacks capture the record under construction by reference, so a Field list must not
  // outlive the decoder function that built it.
  std::function<void(const toml::node&)> decode;
  std::string_view alias = {};
  bool required = false;
  // Updated only by the table form of decode_record, where it detects a member filled twice and a
  // required member left out.
  bool set = false;
};

// Runs `decode` for `value`; a failure gets `segment` in front of its key path
// and the value's position when it has none.
void with_segment(const std::string& segment, const toml::node& value,
                  const std::function<void(const toml::node&)>& decode) {
  // The error is caught by reference and rethrown with a bare `throw`, so one object collects
  // segments from every level it passes.
  try {
    decode(value);
  } catch (DecodeError& error) {
    error.path.push_back(segment);
    // The innermost position wins: an outer level fills it in only if no deeper one had any.
    if (!error.position && has_position(value.source().begin)) {
      error.position = value.source().begin;
    }
    throw;
  }
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  // Columns matter only within one line. Equal positions compare false both ways, as the sort
  // requires of its ordering.
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Decodes a record written as a table or in positional form. Members not
// named keep the values the record already holds (its defaults).
void decode_record(const toml::node& node, std::string_view description,
                   std::vector<Field>& fields) {
  if (const toml::table* table = node.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table->size());
    for (auto&& [key, value] : *table) entries.emplace_back(&key, &value);
    // A toml::table iterates in key order, not file order. Sorting by position means that, of
    // several bad values, the one written first is reported. Being stable, the sort keeps the
    // table's order for keys with equal positions, such as those of a table built in code.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return before(a.first->source().begin, b.first->source().begin);
    });
    for (const auto& [key, value] : entries) {
      std::string_view name = key->str();
      auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
        return f.name == name || (!f.alias.empty() && f.alias == name);
      });
      // Unknown keys are skipped without an error, so their values are not examined at all.
      if (field == fields.end()) continue;
      // TOML itself forbids repeating a key, so this catches a name used together with its alias.
      // With both `watch` and `projects` present, the later one fails and the message names
      // `watch`.
      if (field->set) fail(fmt::format("duplicate field `{}`", field->name), *value);
      with_segment(std::string(field->name), *value, field->decode);
      field->set = true;
    }
    // Runs after all entries, so a bad value is reported ahead of a missing required key. The
    // error points at the record, since there is no value to point at.
    for (const Field& field : fields) {
      if (field.required && !field.set) fail(fmt::format("missing field `{}`", field.name), node);
    }
    return;
  }
  if (const toml::array* array = node.as_array()) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Ends as one past the last required member, the shortest array that can fill them all. For
      // WatchConfig `path` is at index 0, so one element is enough and an empty array fails; a
      // record with no required member accepts an empty array.
      if (fields[i].required) required = i + 1;
    }
    if (array->size() < required) {
      fail(fmt::format("invalid length {}, expected {} with {} elements", array->size(),
                       description, fields.size()),
           node);
    }
    // Elements beyond the last member are ignored, and members beyond the last element keep their
    // defaults.
    std::size_t count = std::min(array->size(), fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      with_segment(std::string(fields[i].name), *array->get(i), fields[i].decode);
    }
    return;
  }
  invalid_type(node, description);
}

ServerConfig decode_server(const toml::node& node) {
  ServerConfig out;
  // The order of this list, as in the other record decoders, is also the order of the positional
  // form: `[8080, "localhost"]` sets port and host. Reordering entries changes what such arrays
  // mean.
  std::vector<Field> fields{
      {"port", [&](const toml::node& v) { out.port = decode_unsigned<std::uint16_t>(v, "u16"); }},
      {"host", [&](const toml::node& v) { out.host = decode_string(v); }},
      {"api_key", [&](const toml::node& v) { out.api_key = decode_string(v); }},
      {"mdns_enabled", [&](const toml::node& v) { out.mdns_enabled = decode_bool(v); }},
      {"instance_name", [&](const toml::node& v) { out.instance_name = decode_string(v); }},
  };
  decode_record(node, "struct ServerConfig", fields);
  return out;
}

WatchConfig decode_watch_entry(const toml::node& node) {
  WatchConfig out;
  // The third initializer is the empty alias, needed only to reach the `required` flag. `path` has
  // no usable default, so an entry without it is refused.
  std::vector<Field> fields{
      {"path", [&](const toml::node& v) { out.path = decode_string(v); }, {}, true},
      {"parser", [&](const toml::node& v) { out.parser = decode_string(v); }},
      {"enabled", [&](const toml::node& v) { out.enabled = decode_bool(v); }},
  };
  decode_record(node, "struct WatchConfig", fields);
  return out;
}

std::vector<WatchConfig> decode_watch_list(const toml::node& node) {
  const toml::array* array = node.as_array();
  // Both an inline array and repeated `[[watch]]` headers arrive as a toml::array, so one path
  // serves both. A single `[watch]` table is a type error.
  if (array == nullptr) invalid_type(node, "a sequence");
  std::vector<WatchConfig> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    // The index becomes its own path segment, so a bad parser in the third entry is reported under
    // `watch[2].parser`. One bad entry fails the whole list.
    with_segment(fmt::format("[{}]", i), *array->get(i),
                 [&](const toml::node& v) { out.push_back(decode_watch_entry(v)); });
  }
  return out;
}

EphemeralConfig decode_ephemeral(const toml::node& node) {
  EphemeralConfig out;
  std::vector<Field> fields{
      {"max_sessions",
       [&](const toml::node& v) { out.max_sessions = decode_unsigned<std::uint64_t>(v, "u64"); }},
      {"max_messages_per_session",
       [&](const toml::node& v) {
         out.max_messages_per_session = decode_unsigned<std::uint64_t>(v, "u64");
       }},
  };
  decode_record(node, "struct EphemeralConfig", fields);
  return out;
}

LegacyAiFeatures decode_legacy_features(const toml::node& node) {
  // Switches missing from the older table stay true here, and fold_legacy_ai later copies them
  // over the current switches along with those that were written.
  LegacyAiFeatures out;
  std::vector<Field> fields{
      {"title_generation", [&](const toml::node& v) { out.title_generation = decode_bool(v); }},
      {"skills_discovery", [&](const toml::node& v) { out.skills_discovery = decode_bool(v); }},
      {"memory_extraction", [&](const toml::node& v) { out.memory_extraction = decode_bool(v); }},
  };
  decode_record(node, "struct LegacyAiFeatures", fields);
  return out;
}

AiConfig decode_ai(const toml::node& node) {
  AiConfig out;
  // The older `enabled` and `features` are only stored, not applied; the result still needs
  // fold_legacy_ai. They come last, so the current members keep the leading places in positional
  // form.
  std::vector<Field> fields{
      {"provider", [&](const toml::node& v) { out.provider = decode_string(v); }},
      {"title_generation", [&](const toml::node& v) { out.title_generation = decode_bool(v); }},
      {"marker_detection", [&](const toml::node& v) { out.marker_detection = decode_bool(v); }},
      {"memory_extraction", [&](const toml::node& v) { out.memory_extraction = decode_bool(v); }},
      {"skills_discovery", [&](const toml::node& v) { out.skills_discovery = decode_bool(v); }},
      {"enabled", [&](const toml::node& v) { out.enabled = decode_bool(v); }},
      {"features", [&](const toml::node& v) { out.features = decode_legacy_features(v); }},
  };
  decode_record(node, "struct AiConfig", fields);
  return out;
}

RankingConfig decode_ranking(const toml::node& node) {
  RankingConfig out;
  std::vector<Field> fields{
      {"interval_hours",
       [&](const toml::node& v) { out.interval_hours = decode_unsigned<std::uint32_t>(v, "u32"); }},
      {"batch_size",
       [&](const toml::node& v) { out.batch_size = decode_unsigned<std::uint64_t>(v, "u64"); }},
  };
  decode_record(node, "struct RankingConfig", fields);
  return out;
}

// Serves two records with the same three members. Their differing defaults come from constructing
// `Record`: an absent similarity_threshold is 0.75 for DuplicateCleanupConfig and 0.8 for
// SkillCleanupConfig. `description` puts the right record name into type and length errors.
template <class Record>
Record decode_cleanup(const toml::node& node, std::string_view description) {
  Record out;
  std::vector<Field> fields{
      {"interval_hours",
       [&](const toml::node& v) { out.interval_hours = decode_unsigned<std::uint32_t>(v, "u32"); }},
      {"similarity_threshold",
       [&](const toml::node& v) { out.similarity_threshold = decode_float(v); }},
      {"batch_size",
       [&](const toml::node& v) { out.batch_size = decode_unsigned<std::uint64_t>(v, "u64"); }},
  };
  decode_record(node, description, fields);
  return out;
}

EmbeddingRefreshConfig decode_embedding_refresh(const toml::node& node) {
  // Same members as RankingConfig but its own defaults, 12 hours and batches of 100.
  EmbeddingRefreshConfig out;
  std::vector<Field> fields{
      {"interval_hours",
       [&](const toml::node& v) { out.interval_hours = decode_unsigned<std::uint32_t>(v, "u32"); }},
      {"batch_size",
       [&](const toml::node& v) { out.batch_size = decode_unsigned<std::uint64_t>(v, "u64"); }},
  };
  decode_record(node, "struct EmbeddingRefreshConfig", fields);
  return out;
}

SchedulerConfig decode_scheduler(const toml::node& node) {
  SchedulerConfig out;
  // Each nested decoder starts from its own defaults, so a `ranking` table holding only batch_size
  // keeps interval_hours at 6. An absent table leaves the whole nested record at its defaults.
  std::vector<Field> fields{
      {"ranking", [&](const toml::node& v) { out.ranking = decode_ranking(v); }},
      {"duplicate_cleanup",
       [&](const toml::node& v) {
         out.duplicate_cleanup =
             decode_cleanup<DuplicateCleanupConfig>(v, "struct DuplicateCleanupConfig");
       }},
      {"embedding_refresh",
       [&](const toml::node& v) { out.embedding_refresh = decode_embedding_refresh(v); }},
      {"skill_cleanup",
       [&](const toml::node& v) {
         out.skill_cleanup = decode_cleanup<SkillCleanupConfig>(v, "struct SkillCleanupConfig");
       }},
  };
  decode_record(node, "struct SchedulerConfig", fields);
  return out;
}

Config decode_root(const toml::table& root) {
  Config out;
  // `projects` is accepted as another name for `watch`. The root is already a table, so the
  // positional form can occur only in the records below it.
  std::vector<Field> fields{
      {"storage", [&](const toml::node& v) { out.storage = decode_storage(v); }},
      {"server", [&](const toml::node& v) { out.server = decode_server(v); }},
      {"watch", [&](const toml::node& v) { out.watch = decode_watch_list(v); }, "projects"},
      {"ai", [&](const toml::node& v) { out.ai = decode_ai(v); }},
      {"scheduler", [&](const toml::node& v) { out.scheduler = decode_scheduler(v); }},
      {"ephemeral", [&](const toml::node& v) { out.ephemeral = decode_ephemeral(v); }},
      {"data_dir", [&](const toml::node& v) { out.data_dir = decode_string(v); }},
  };
  decode_record(root, "struct Config", fields);
  return out;
}

// Control characters (other than TAB) of `text` replaced by "?", so an
// error text cannot carry terminal escapes from the file.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain char may be signed. Without the cast, the bytes of a non-ASCII character would compare
    // below 0x20 and turn into "?". Replacing byte for byte also keeps the length, so the caret
    // offset is unaffected.
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) c = '?';
  }
  return out;
}

std::string_view source_line(std::string_view source, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < line; ++n) {
    std::size_t next = source.find('\n', start);
    if (next == std::string_view::npos) return {};
    start = next + 1;
  }
  std::size_t end = source.find('\n', start);
  std::string_view text =
      source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // With CRLF line endings the search stops at the newline and leaves the carriage return, which
  // would otherwise be printed as "?".
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// "line L, column C", the line with a caret under the column, then the
// reason. The error's own message puts "TOML parse error: " in front.
std::string render(std::string_view reason, std::optional<toml::source_position> position,
                   std::string_view source) {
  if (!position) return std::string(reason);
  std::string out = fmt::format("line {}, column {}\n", position->line, position->column);
  std::string_view line = source_line(source, position->line);
  // Without source text the excerpt is left out, but the line and column are still given.
  if (!source.empty()) {
    std::string number = std::to_string(position->line);
    std::string gutter(number.size(), ' ');
    // Columns count from 1, so column 5 puts four spaces before the caret. The test for 0 keeps
    // the unsigned subtraction from wrapping.
    std::size_t caret = position->column > 0 ? position->column - 1 : 0;
    out += fmt::format("{} |\n{} | {}\n{} | {}^\n", gutter, number, printable(line), gutter,
                       std::string(caret, ' '));
  }
  out += reason;
  return out;
}

[[noreturn]] void throw_rendered(const DecodeError& error, std::string_view source) {
  std::string reason = error.reason;
  if (!error.path.empty()) {
    std::string path;
    for (auto it = error.path.rbegin(); it != error.path.rend(); ++it) {
      // Index segments attach without a dot: "parser", "[2]", "watch" become `watch[2].parser`.
      // Segments are member names or bracketed indexes and so never empty, which makes reading the
      // first character valid.
      if (!path.empty() && (*it)[0] != '[') path += '.';
      path += *it;
    }
    reason += fmt::format(", for key `{}`", path);
  }
  throw ServiceError::toml_parse(render(reason, error.position, source));
}

// Keeps DecodeError internal by converting it at the boundary; other exceptions pass through
// unchanged. The catch branch needs no return value because throw_rendered does not return.
template <class Fn>
auto run_decoder(Fn&& fn, std::string_view source) {
  try {
    return fn();
  } catch (const DecodeError& error) {
    throw_rendered(error, source);
  }
}

}  // namespace

// `source` serves only the error excerpt. It has to be the text the node was parsed from, or the
// quoted line will not match the position; an empty view omits the excerpt.
Config deserialize_config(const toml::table& root, std::string_view source) {
  return run_decoder([&] { return decode_root(root); }, source);
}

SchedulerConfig deserialize_scheduler_config(const toml::node& node, std::string_view source) {
  return run_decoder([&] { return decode_scheduler(node); }, source);
}

RankingConfig deserialize_ranking_config(const toml::node& node, std::string_view source) {
  return run_decoder([&] { return decode_ranking(node); }, source);
}

DuplicateCleanupConfig deserialize_duplicate_cleanup_config(const toml::node& node,
                                                            std::string_view source) {
  return run_decoder(
      [&] { return decode_cleanup<DuplicateCleanupConfig>(node, "struct DuplicateCleanupConfig"); },
      source);
}

EmbeddingRefreshConfig deserialize_embedding_refresh_config(const toml::node& node,
                                                            std::string_view source) {
  return run_decoder([&] { return decode_embedding_refresh(node); }, source);
}

SkillCleanupConfig deserialize_skill_cleanup_config(const toml::node& node,
                                                    std::string_view source) {
  return run_decoder(
      [&] { return decode_cleanup<SkillCleanupConfig>(node, "struct SkillCleanupConfig"); },
      source);
}

Config parse_config_text(std::string_view text) {
  // Removed first, so that the depth check, the parser and the excerpts all work on the same view
  // and agree on columns.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Runs before toml::parse, so text over the nesting limit never reaches the parser.
  if (auto excess = toml_nests_too_deep(text)) {
    // No excerpt: the offending line is as long as the nesting is deep.
    throw ServiceError::toml_parse(
        fmt::format("line {}, column {}\nkeys, tables and arrays nest deeper than {} levels",
                    excess->line, excess->column, kMaxTomlDepth));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::optional<toml::source_position> position;
    if (has_position(error.source().begin)) position = error.source().begin;
    // The parser's message can repeat characters from the file, so it is cleaned like the excerpt.
    // Syntax errors carry no key path, since no record is being decoded yet.
    throw ServiceError::toml_parse(render(printable(error.description()), position, text));
  }
  return deserialize_config(root, text);
}

}  // namespace ormelk::config
