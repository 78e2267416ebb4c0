/*
 * Decides from a freshly loaded configuration whether an AI feature may run, and words the refusal
 * when it may not. require_ai_feature loads the file through load_config_blocking, then asks
 * ai_feature_active; an empty optional lets the request go on. Nothing is kept between calls.
 */
#include "ai/feature_gate.hpp"

#include "base/error.hpp"
#include "config/file.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::ai {

std::string_view ai_feature_name(AiFeature feature) {
  switch (feature) {
    case AiFeature::TitleGeneration:
      return "TitleGeneration";
    case AiFeature::MarkerDetection:
      return "MarkerDetection";
    case AiFeature::MemoryExtraction:
      return "MemoryExtraction";
    case AiFeature::SkillsDiscovery:
      return "SkillsDiscovery";
  }
  return "";
}

bool ai_feature_active(const config::Config& config, AiFeature feature) {
  const config::AiConfig& ai = config.ai;
  if (!ai.provider) return false;
  // With Ephemeral storage, a provider and both switches on, TitleGeneration is active and
  // MarkerDetection is not.
  const bool db = config.storage != config::StorageBackend::Ephemeral;
  switch (feature) {
    case AiFeature::TitleGeneration:
      return ai.title_generation;
    case AiFeature::MarkerDetection:
      return ai.marker_detection && db;
    case AiFeature::MemoryExtraction:
      return ai.memory_extraction && db;
    case AiFeature::SkillsDiscovery:
      return ai.skills_discovery && db;
  }
  return false;
}

bool ai_active(const config::Config& config) {
  const config::AiConfig& ai = config.ai;
  // Storage is not looked at, so this can be true while ai_feature_active is false for each
  // feature: Ephemeral storage with marker_detection as the only switch on.
  return ai.provider.has_value() && (ai.title_generation || ai.marker_detection ||
                                     ai.memory_extraction || ai.skills_discovery);
}

boost::asio::awaitable<config::Config> load_config_blocking(std::filesystem::path config_path) {
  auto job = [path = std::move(config_path)] { return config::load_config(path); };
  co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::awaitable<std::optional<GateRefusal>> require_ai_feature(
    std::filesystem::path config_path, AiFeature feature) {
  // Stays empty only when the load threw a ServiceError, whose message then fills `failure`;
  // exceptions of other types pass on to the caller.
  std::optional<config::Config> config;
  std::string failure;
  try {
    auto load = load_config_blocking(std::move(config_path));
    config = co_await std::move(load);
  } catch (const base::ServiceError& e) {
    failure = e.message();
  }
  if (!config) co_return GateRefusal{500, std::move(failure)};
  if (!ai_feature_active(*config, feature)) {
    co_return GateRefusal{
        403, "AI feature '" + std::string(ai_feature_name(feature)) + "' is not active"};
  }
  co_return std::nullopt;
}

}  // namespace ormelk::ai
