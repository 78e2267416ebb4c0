/*
 * Converts marker candidates between a per-kind and a flat form, and joins them with labels to
 * give markers ready for storage. Both label paths yield one marker per candidate:
 * attach_marker_labels looks up each idx, fallback_markers uses the kind's name alone. The
 * functions are pure and keep no state between calls.
 */
#include "ai/markers/types.hpp"

#include <unordered_map>

namespace ormelk::ai {

std::string_view marker_type_text(MarkerType type) {
  switch (type) {
    case MarkerType::Breakthrough:
      return "breakthrough";
    case MarkerType::Ship:
      return "ship";
    case MarkerType::Decision:
      return "decision";
    case MarkerType::Bug:
      return "bug";
    case MarkerType::Stuck:
      return "stuck";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new kind lacks its text.
  return "breakthrough";
}

std::string_view marker_type_label(MarkerType type) {
  switch (type) {
    case MarkerType::Breakthrough:
      return "Breakthrough";
    case MarkerType::Ship:
      return "Ship";
    case MarkerType::Decision:
      return "Decision";
    case MarkerType::Bug:
      return "Bug";
    case MarkerType::Stuck:
      return "Stuck";
  }
  return "Breakthrough";
}

bool MarkerIndicesByType::empty() const {
  for (const auto& list : lists) {
    if (!list.empty()) return false;
  }
  return true;
}

// Lists Breakthrough {7, 3} and Bug {3} give (Breakthrough, 7), (Breakthrough, 3), (Bug, 3): idx
// values are neither sorted nor made unique.
std::vector<MarkerCandidate> flatten_marker_indices(const MarkerIndicesByType& lists) {
  std::vector<MarkerCandidate> out;
  for (MarkerType type : kMarkerTypes) {
    for (std::int32_t idx : lists.of(type)) out.push_back({type, idx});
  }
  return out;
}

MarkerIndicesByType group_by_type(const std::vector<MarkerCandidate>& candidates) {
  MarkerIndicesByType out;
  for (const auto& c : candidates) out.of(c.type).push_back(c.idx);
  return out;
}

std::vector<DetectedMarker> attach_marker_labels(const MarkerIndicesByType& lists,
                                                 const std::vector<Phase2Label>& labels) {
  std::unordered_map<std::int32_t, const Phase2Label*> by_idx;
  // Assignment overwrites an earlier entry with the same idx, which makes the last label win. The
  // pointers refer into labels, so that vector must stay unchanged until the loop below ends.
  for (const auto& label : labels) by_idx[label.idx] = &label;
  std::vector<DetectedMarker> out;
  for (const auto& c : flatten_marker_indices(lists)) {
    DetectedMarker m{c.type, c.idx, {}, {}};
    if (auto it = by_idx.find(c.idx); it != by_idx.end()) {
      // Copied, not moved, because the same label may be needed again for another kind with this
      // idx.
      m.label = it->second->label;
      m.description = it->second->description.value_or(std::string());
    } else {
      m.label = std::string(marker_type_label(c.type)) + " at " + std::to_string(c.idx);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<DetectedMarker> fallback_markers(const std::vector<MarkerCandidate>& candidates) {
  std::vector<DetectedMarker> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    out.push_back({c.type, c.idx, std::string(marker_type_label(c.type)), {}});
  }
  return out;
}

}  // namespace ormelk::ai
