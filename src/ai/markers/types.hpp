// The records of marker detection: the five kinds of marker, the message
// record detection works on, the candidates of the first pass, the labels of
// the second pass, and the markers ready to be stored; plus the pure steps
// that turn candidates and labels into markers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace ormelk::ai {

// In type order: the order of the candidate lists and of every flattening.
enum class MarkerType { Breakthrough, Ship, Decision, Bug, Stuck };

inline constexpr std::size_t kMarkerTypeCount = 5;
inline constexpr std::array<MarkerType, kMarkerTypeCount> kMarkerTypes = {
    MarkerType::Breakthrough, MarkerType::Ship, MarkerType::Decision, MarkerType::Bug,
    MarkerType::Stuck};

// "breakthrough", ...: the marker_type column and the AI's name of the kind.
std::string_view marker_type_text(MarkerType type);
// "Breakthrough", ...: the kind as printed into fallback labels.
std::string_view marker_type_label(MarkerType type);

// One stored message as detection sees it (a storage record).
using model::MarkerMessage;

// The first-pass reply: the idx values of each kind in reply order,
// duplicates and unknown values kept.
struct MarkerIndicesByType {
  std::array<std::vector<std::int32_t>, kMarkerTypeCount> lists;

  std::vector<std::int32_t>& of(MarkerType t) { return lists[static_cast<std::size_t>(t)]; }
  const std::vector<std::int32_t>& of(MarkerType t) const {
    return lists[static_cast<std::size_t>(t)];
  }
  bool empty() const;
};

struct MarkerCandidate {
  MarkerType type = MarkerType::Breakthrough;
  std::int32_t idx = 0;
};

struct Phase2Label {
  std::int32_t idx = 0;
  std::string label;
  std::optional<std::string> description;
};

// A marker before storage; idx becomes the row's event_index.
struct DetectedMarker {
  MarkerType marker_type = MarkerType::Breakthrough;
  std::int32_t idx = 0;
  std::string label;
  std::string description;  // empty when there is none
};

// Every idx of each kind, kinds in type order, each list in its order.
std::vector<MarkerCandidate> flatten_marker_indices(const MarkerIndicesByType& lists);

// The candidates grouped back by kind, keeping candidate order within a kind.
MarkerIndicesByType group_by_type(const std::vector<MarkerCandidate>& candidates);

// One marker per flattened candidate. A candidate takes the last label with
// its idx (one label serves every kind with that idx); one without a label
// is named "<Kind> at <idx>" with an empty description.
std::vector<DetectedMarker> attach_marker_labels(const MarkerIndicesByType& lists,
                                                 const std::vector<Phase2Label>& labels);

// One marker per candidate labelled with its kind's name alone, for when the
// second pass failed.
std::vector<DetectedMarker> fallback_markers(const std::vector<MarkerCandidate>& candidates);

}  // namespace ormelk::ai
