// The AI feature gate of the AI session routes: whether the configuration
// file, read afresh for every request, turns a feature on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace ormelk::ai {

enum class AiFeature { TitleGeneration, MarkerDetection, MemoryExtraction, SkillsDiscovery };

// "TitleGeneration", ...
std::string_view ai_feature_name(AiFeature feature);

// A provider is set and the feature's switch is on; the features other than
// titles also need storage "db".
bool ai_feature_active(const config::Config& config, AiFeature feature);

// Provider set and at least one of the four switches on.
bool ai_active(const config::Config& config);

// Why a route refuses: its HTTP status and the error text.
struct GateRefusal {
  unsigned status = 403;
  std::string error;
};

// Loads the configuration at `config_path` (on the blocking pool) and gives
// nothing when `feature` is active; else 500 with the loader's error text,
// or 403 "AI feature '{}' is not active".
boost::asio::awaitable<std::optional<GateRefusal>> require_ai_feature(
    std::filesystem::path config_path, AiFeature feature);

// load_config on the blocking pool; throws what it throws.
boost::asio::awaitable<config::Config> load_config_blocking(std::filesystem::path config_path);

}  // namespace ormelk::ai
