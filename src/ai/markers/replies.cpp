/*
 * Decodes the AI tool's replies into marker indices and labels. Each pass has a strict reader that
 * parses a text and checks its shape member by member; decode runs that reader on the whole reply
 * first and on the extracted fenced text second. The readers are all or nothing: one bad element
 * fails the reading, and no partial result comes back. Whether an idx belongs to a message that
 * was sent is not checked here.
 */
#include "ai/markers/replies.hpp"

#include <nlohmann/json.hpp>

#include "ai/cli/strict_json.hpp"

namespace ormelk::ai {
namespace {

using json = nlohmann::json;

Outcome<std::vector<std::int32_t>> read_index_list(const json& value, std::string_view name) {
  using R = Outcome<std::vector<std::int32_t>>;
  if (!value.is_array()) {
    return R::fail("invalid type: " + std::string(value.type_name()) + ", expected a sequence (`" +
                   std::string(name) + "`)");
  }
  std::vector<std::int32_t> out;
  out.reserve(value.size());
  // Order and repeats are kept: [9, 4, 9] stays as it is. An element that is no i32 fails the
  // list, and the list's name is added to the error to show where it was.
  for (const auto& element : value) {
    auto idx = read_i32(element);
    if (!idx.ok()) return R::fail(idx.error() + " (`" + std::string(name) + "`)");
    out.push_back(idx.value());
  }
  return out;
}

Outcome<MarkerIndicesByType> read_indices(const json& value) {
  using R = Outcome<MarkerIndicesByType>;
  if (!value.is_object()) {
    return R::fail("invalid type: " + std::string(value.type_name()) +
                   ", expected struct MarkerIndicesByType");
  }
  MarkerIndicesByType out;
  for (MarkerType type : kMarkerTypes) {
    const std::string name(marker_type_text(type));
    // Looking up only the known names is what skips other members. An absent list stays empty, but
    // a null one is found and then refused by read_index_list as not an array.
    const auto it = value.find(name);
    if (it == value.end()) continue;
    auto list = read_index_list(*it, name);
    if (!list.ok()) return R::fail(list.error());
    out.of(type) = std::move(list).value();
  }
  return out;
}

Outcome<Phase2Label> read_label(const json& value) {
  using R = Outcome<Phase2Label>;
  if (!value.is_object()) {
    return R::fail("invalid type: " + std::string(value.type_name()) +
                   ", expected struct Phase2Label");
  }
  Phase2Label out;
  const auto idx = value.find("idx");
  if (idx == value.end()) return R::fail("missing field `idx`");
  auto number = read_i32(*idx);
  if (!number.ok()) return R::fail(number.error() + " (`idx`)");
  out.idx = number.value();
  const auto label = value.find("label");
  if (label == value.end()) return R::fail("missing field `label`");
  if (!label->is_string()) return R::fail("invalid type: expected a string (`label`)");
  out.label = label->get<std::string>();
  const auto description = value.find("description");
  // A null description counts as absent and leaves the field at its default. The label has no such
  // allowance: null there fails the string check.
  if (description != value.end() && !description->is_null()) {
    if (!description->is_string())
      return R::fail("invalid type: expected a string (`description`)");
    out.description = description->get<std::string>();
  }
  return out;
}

// A reply read whole, then from its chosen JSON text.
template <class T, class Reader>
Outcome<T> decode(std::string_view reply, Reader reader) {
  // The whole reply goes first so that valid JSON whose strings happen to contain a fence is not
  // cut apart by the line search.
  auto whole = reader(reply);
  if (whole.ok()) return whole;
  auto chosen = reader(fenced_json_text(reply));
  if (chosen.ok()) return chosen;
  // Only the second reading's error is reported. Without a fence both readings saw the same text,
  // so nothing is lost.
  return Outcome<T>::fail("Failed to parse JSON: " + chosen.error());
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps the count to the length, so a line shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Outcome<MarkerIndicesByType> read_phase1_result(std::string_view text) {
  using R = Outcome<MarkerIndicesByType>;
  auto doc = parse_strict_json(text);
  if (!doc.ok()) return R::fail(doc.error());
  const json& root = doc.value();
  if (!root.is_object()) {
    return R::fail("invalid type: " + std::string(root.type_name()) +
                   ", expected struct Phase1Result");
  }
  const auto markers = root.find("markers");
  // The member must be present even when nothing was found: {"markers":{}} reads as all lists
  // empty, while {} fails here.
  if (markers == root.end()) return R::fail("missing field `markers`");
  return read_indices(*markers);
}

Outcome<std::vector<Phase2Label>> read_phase2_result(std::string_view text) {
  using R = Outcome<std::vector<Phase2Label>>;
  auto doc = parse_strict_json(text);
  if (!doc.ok()) return R::fail(doc.error());
  const json& root = doc.value();
  if (!root.is_object()) {
    return R::fail("invalid type: " + std::string(root.type_name()) +
                   ", expected struct Phase2Result");
  }
  const auto labels = root.find("labels");
  if (labels == root.end()) return R::fail("missing field `labels`");
  if (!labels->is_array()) {
    return R::fail("invalid type: " + std::string(labels->type_name()) +
                   ", expected a sequence (`labels`)");
  }
  // An empty array is a valid reply and gives no labels. Entries keep the reply's order, and
  // repeated idx values are not merged.
  std::vector<Phase2Label> out;
  for (const auto& element : *labels) {
    auto label = read_label(element);
    if (!label.ok()) return R::fail(label.error());
    out.push_back(std::move(label).value());
  }
  return out;
}

// Works line by line, and a fence counts only at the start of a line. For the lines "Sure:",
// "```json", "[1,", "2]", "```", "Done" the result is "[1,", a line feed and "2]". A block that is
// never closed runs to the end of the reply; a reply with fences only in mid-line yields an empty
// text.
std::string fenced_json_text(std::string_view reply) {
  if (reply.find("```") == std::string_view::npos) return std::string(reply);
  std::string out;
  bool inside = false, collected = false;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\n', pos);
    // On a last line without a line feed `end` is npos, which as a count means the rest of the
    // text.
    std::string_view line = reply.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? reply.size() : end + 1;
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Tested before the plain fence, so this line never closes a block: inside one it is dropped
    // and collecting goes on.
    if (starts_with(line, "```json")) {
      inside = true;
    } else if (starts_with(line, "```")) {
      // Stops at the first closing fence, which leaves later blocks unread. Outside a block, a
      // fence with another language tag opens one too.
      if (inside) break;
      inside = true;
    } else if (inside) {
      // A separate flag is needed because the first line may be empty: the lines "" and "x" must
      // give a line feed and "x", which a test for an empty `out` would lose.
      if (collected) out.push_back('\n');
      out.append(line);
      collected = true;
    }
  }
  return out;
}

Outcome<MarkerIndicesByType> decode_phase1_reply(std::string_view reply) {
  return decode<MarkerIndicesByType>(reply, read_phase1_result);
}

Outcome<std::vector<Phase2Label>> decode_phase2_reply(std::string_view reply) {
  return decode<std::vector<Phase2Label>>(reply, read_phase2_result);
}

}  // namespace ormelk::ai
