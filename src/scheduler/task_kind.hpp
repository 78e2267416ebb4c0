// The four periodic maintenance tasks, in their fixed order, and what the
// configuration says about each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/feature_gate.hpp"
#include "config/config.hpp"

namespace ormelk::scheduler {

enum class ScheduledTaskKind : std::uint8_t {
  Ranking,
  DuplicateCleanup,
  EmbeddingRefresh,
  SkillCleanup,
};

// In order; a kind's index here is its position (which sets its start delay).
inline constexpr std::array<ScheduledTaskKind, 4> kTaskKinds = {
    ScheduledTaskKind::Ranking, ScheduledTaskKind::DuplicateCleanup,
    ScheduledTaskKind::EmbeddingRefresh, ScheduledTaskKind::SkillCleanup};

// "ranking", "duplicate_cleanup", "embedding_refresh", "skill_cleanup".
std::string_view task_kind_name(ScheduledTaskKind kind);

// 0 to 3.
unsigned task_position(ScheduledTaskKind kind);

// MemoryExtraction for the memory tasks, SkillsDiscovery for skill clean-up.
ai::AiFeature parent_feature(ScheduledTaskKind kind);

// The kind's configured period in whole hours.
std::uint32_t interval_hours(const config::Config& config, ScheduledTaskKind kind);

// The similarity threshold of the two clean-up kinds; none for the others.
std::optional<double> similarity_threshold(const config::Config& config, ScheduledTaskKind kind);

}  // namespace ormelk::scheduler
