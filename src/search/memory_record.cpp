/*
 * Carries a memory from a database row into the Memory struct and from there into JSON. Reading is
 * strict about storage but lenient about meaning: an unknown kind or a malformed tags text falls
 * back to a default, while a required column that cannot be read throws out of the mapper.
 */
#include "search/memory_record.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/json_depth.hpp"
#include "db/columns.hpp"

namespace ormelk::search {
namespace {

using nlohmann::json;

// Halfway between the largest float and 2^128: from here on a double rounds
// to infinity (a tie rounds to the even neighbour, which is 2^128).
constexpr double kFloatOverflow = 0x1.ffffffp127;

}  // namespace

json memory_json(const Memory& m) {
  json out = json::object();
  out["confidence"] = confidence_json(m.confidence);
  out["content"] = m.content;
  out["context"] = m.context ? json(*m.context) : json(nullptr);
  out["extracted_at"] = m.extracted_at;
  out["file_reference"] = m.file_reference ? json(*m.file_reference) : json(nullptr);
  out["id"] = m.id;
  out["is_validated"] = m.is_validated;
  out["memory_type"] = model::memory_type_name(m.memory_type);
  out["project_id"] = m.project_id;
  out["session_id"] = m.session_id;
  out["state"] = m.state;
  out["tags"] = m.tags;
  out["title"] = m.title;
  return out;
}

float narrow_to_float(double value) noexcept {
  // Converting a double beyond the float range is undefined, so overflow is settled before the
  // cast. NaN fails this comparison and goes through the cast; 1e39 gives infinity, -1e39 minus
  // infinity.
  if (std::fabs(value) >= kFloatOverflow) {
    return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

std::vector<std::string> parse_memory_tags(std::string_view text) {
  // Checked before parsing, so that text nested too deeply does not reach the parser.
  if (base::json_nests_too_deep(text)) return {};
  const json parsed = json::parse(text, nullptr, false);
  // With exceptions off, text that is not JSON parses to a discarded value, which is no array and
  // ends here too.
  if (!parsed.is_array()) return {};
  std::vector<std::string> tags;
  tags.reserve(parsed.size());
  for (const json& item : parsed) {
    // One item of another type voids the whole list: ["a", 1] gives no tags, not "a" alone.
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

// Positions follow kMemoryColumns; a column added or moved there must change here and in the
// SELECT texts of the searches too.
Memory memory_from_row(const SQLite::Statement& row) {
  Memory m;
  m.id = db::column_int64(row, 0);
  m.project_id = db::column_text(row, 1);
  m.session_id = db::column_text(row, 2);
  m.memory_type = model::parse_memory_type(db::column_text(row, 3)).value_or(MemoryType::Context);
  m.title = db::column_text(row, 4);
  m.content = db::column_text(row, 5);
  m.context = db::column_optional_text(row, 6);
  m.tags = parse_memory_tags(db::column_text(row, 7));
  m.confidence = narrow_to_float(db::column_real(row, 8));
  m.is_validated = db::column_int64(row, 9) != 0;
  m.extracted_at = db::column_text(row, 10);
  m.file_reference = db::column_optional_text(row, 11);
  m.state = db::column_text(row, 12);
  return m;
}

json confidence_json(float confidence) {
  if (!std::isfinite(confidence)) return json(nullptr);
  return json(static_cast<double>(confidence));
}

json memory_to_json(const std::vector<Memory>& memories) {
  json out = json::array();
  for (const Memory& m : memories) out.push_back(memory_json(m));
  return out;
}

}  // namespace ormelk::search
