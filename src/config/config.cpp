/*
 * Answers questions about decoded configuration values and folds the older AI settings into the
 * current ones. The activity tests read only the current switches and the provider, so
 * fold_legacy_ai has to run before them for older settings to count.
 */
#include "config/config.hpp"

namespace ormelk::config {

std::string_view storage_backend_name(StorageBackend backend) {
  return backend == StorageBackend::Ephemeral ? "ephemeral" : "db";
}

void fold_legacy_ai(AiConfig& ai) {
  // Only an explicit false removes the provider; an absent or true `enabled` leaves it alone.
  if (ai.enabled.has_value() && !*ai.enabled) ai.provider.reset();
  if (ai.features) {
    // The older table has no marker_detection member, so that switch keeps its value.
    ai.title_generation = ai.features->title_generation;
    ai.memory_extraction = ai.features->memory_extraction;
    ai.skills_discovery = ai.features->skills_discovery;
  }
  ai.enabled.reset();
  ai.features.reset();
}

bool feature_switch(const AiConfig& ai, AiFeature feature) {
  switch (feature) {
    case AiFeature::TitleGeneration:
      return ai.title_generation;
    case AiFeature::MarkerDetection:
      return ai.marker_detection;
    case AiFeature::MemoryExtraction:
      return ai.memory_extraction;
    case AiFeature::SkillsDiscovery:
      return ai.skills_discovery;
  }
  return false;
}

bool ai_active(const AiConfig& ai) {
  return ai.provider.has_value() && (ai.title_generation || ai.marker_detection ||
                                     ai.memory_extraction || ai.skills_discovery);
}

bool ai_feature_active(const AiConfig& ai, AiFeature feature) {
  return ai.provider.has_value() && feature_switch(ai, feature);
}

bool is_placeholder_api_key(const ServerConfig& server) {
  return server.api_key.has_value() && *server.api_key == kApiKeyPlaceholder;
}

}  // namespace ormelk::config
