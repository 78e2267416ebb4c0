#include "ai/memories/reply.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/cli/strict_json.hpp"
#include "base/json_depth.hpp"

namespace ormelk::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kFence = "```";

// The reply's lines: split at line feeds, a carriage return before the line
// feed dropped with it; a final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Where an object or array stands in the reply, for the duplicate-key rule:
// every key of a memory object counts, of the wrapper object only
// "memories"; values the reader skips are not examined.
enum class Role { Other, TopArray, Wrapper, MemoriesArray, Memory };

struct Frame {
  Role role;
  std::string key;                // the key whose value comes next (objects)
  std::vector<std::string> keys;  // keys seen that the rule counts
};

Role child_role(const std::vector<Frame>& frames, bool is_object) {
  if (frames.empty()) return is_object ? Role::Wrapper : Role::TopArray;
  const Frame& parent = frames.back();
  switch (parent.role) {
    case Role::TopArray:
    case Role::MemoriesArray:
      return is_object ? Role::Memory : Role::Other;
    case Role::Wrapper:
      return !is_object && parent.key == "memories" ? Role::MemoriesArray : Role::Other;
    default:
      return Role::Other;
  }
}

// Parses strictly by RFC 8259; nothing but white space may surround the
// value. A key given twice where the rule above counts it refuses the text,
// and so does nesting past the JSON depth limit.
std::optional<json> parse_strict(const std::string& text) {
  if (base::json_nests_too_deep(text)) return std::nullopt;
  std::vector<Frame> frames;
  JsonWatch watch;
  watch.open = [&](bool is_object) {
    frames.push_back(Frame{child_role(frames, is_object), {}, {}});
  };
  watch.close = [&] { frames.pop_back(); };
  watch.key = [&](const std::string& name) {
    Frame& frame = frames.back();
    frame.key = name;
    const bool counted =
        frame.role == Role::Memory || (frame.role == Role::Wrapper && frame.key == "memories");
    if (!counted) return true;
    if (std::find(frame.keys.begin(), frame.keys.end(), frame.key) != frame.keys.end()) {
      return false;
    }
    frame.keys.push_back(frame.key);
    return true;
  };
  return parse_watched_json(text, watch);
}

std::optional<std::string> optional_text(const json& object, const char* key, bool& ok) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string required_text(const json& object, const char* key, bool& ok) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

std::optional<RawMemory> read_memory(const json& object) {
  if (!object.is_object()) return std::nullopt;
  bool ok = true;
  RawMemory memory;
  memory.memory_type = required_text(object, "type", ok);
  memory.title = required_text(object, "title", ok);
  memory.content = required_text(object, "content", ok);
  memory.context = optional_text(object, "context", ok);
  if (const auto it = object.find("tags"); it != object.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& tag : *it) {
      if (!tag.is_string()) return std::nullopt;
      memory.tags.push_back(tag.get<std::string>());
    }
  }
  if (const auto it = object.find("confidence"); it != object.end()) {
    if (!it->is_number()) return std::nullopt;
    memory.confidence = it->get<double>();
  }
  memory.file_reference = optional_text(object, "file_reference", ok);
  if (!ok) return std::nullopt;
  return memory;
}

std::optional<std::vector<RawMemory>> read_memory_list(const json& array) {
  if (!array.is_array()) return std::nullopt;
  std::vector<RawMemory> memories;
  memories.reserve(array.size());
  for (const auto& element : array) {
    auto memory = read_memory(element);
    if (!memory) return std::nullopt;
    memories.push_back(std::move(*memory));
  }
  return memories;
}

}  // namespace

std::string memory_reply_json_text(std::string_view reply) {
  if (reply.find(kFence) == std::string_view::npos) return std::string(reply);
  const auto lines = split_lines(reply);
  bool any_fence_line = false;
  bool inside = false;
  std::string taken;
  bool first = true;
  for (const auto line : lines) {
    if (line.starts_with(kFence)) {
      any_fence_line = true;
      if (line.size() >= 7 && line.substr(3, 4) == "json") {
        inside = true;
        continue;
      }
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!first) taken += '\n';
    taken.append(line);
    first = false;
  }
  // A marker that only occurs inside the text (a string of a bare array)
  // does not make the reply fenced.
  if (!any_fence_line) return std::string(reply);
  return taken;
}

std::variant<std::vector<RawMemory>, std::string> parse_memories_json(std::string_view reply) {
  const auto value = parse_strict(memory_reply_json_text(reply));
  if (value) {
    if (auto list = read_memory_list(*value)) return std::move(*list);
    if (value->is_object()) {
      if (const auto it = value->find("memories"); it != value->end()) {
        if (auto list = read_memory_list(*it)) return std::move(*list);
      }
    }
  }
  return std::string(kMemoryReplyError);
}

std::string tags_to_json(const std::vector<std::string>& tags) {
  try {
    return json(tags).dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

}  // namespace ormelk::ai
