/*
 * Answers what the scheduler and the runner need to know about a task kind: its name, position,
 * parent feature and configured settings. The functions are plain lookups without shared state;
 * the settings come from the configuration passed in at each call.
 */
#include "scheduler/task_kind.hpp"

namespace ormelk::scheduler {

std::string_view task_kind_name(ScheduledTaskKind kind) {
  switch (kind) {
    case ScheduledTaskKind::Ranking:
      return "ranking";
    case ScheduledTaskKind::DuplicateCleanup:
      return "duplicate_cleanup";
    case ScheduledTaskKind::EmbeddingRefresh:
      return "embedding_refresh";
    case ScheduledTaskKind::SkillCleanup:
      return "skill_cleanup";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new kind lacks a case.
  return "unknown";
}

// Relies on the enumerators counting up from 0 in the order of kTaskKinds: EmbeddingRefresh gives
// 2.
unsigned task_position(ScheduledTaskKind kind) { return static_cast<unsigned>(kind); }

ai::AiFeature parent_feature(ScheduledTaskKind kind) {
  return kind == ScheduledTaskKind::SkillCleanup ? ai::AiFeature::SkillsDiscovery
                                                 : ai::AiFeature::MemoryExtraction;
}

std::uint32_t interval_hours(const config::Config& config, ScheduledTaskKind kind) {
  const auto& s = config.scheduler;
  switch (kind) {
    case ScheduledTaskKind::Ranking:
      return s.ranking.interval_hours;
    case ScheduledTaskKind::DuplicateCleanup:
      return s.duplicate_cleanup.interval_hours;
    case ScheduledTaskKind::EmbeddingRefresh:
      return s.embedding_refresh.interval_hours;
    case ScheduledTaskKind::SkillCleanup:
      return s.skill_cleanup.interval_hours;
  }
  // An interval of 0 is refused by start_scheduler, so an unknown kind would get no loop.
  return 0;
}

std::optional<double> similarity_threshold(const config::Config& config, ScheduledTaskKind kind) {
  if (kind == ScheduledTaskKind::DuplicateCleanup) {
    return config.scheduler.duplicate_cleanup.similarity_threshold;
  }
  if (kind == ScheduledTaskKind::SkillCleanup) {
    return config.scheduler.skill_cleanup.similarity_threshold;
  }
  return std::nullopt;
}

}  // namespace ormelk::scheduler
