// The configuration records read from the TOML configuration file.
//
// All records are plain values: copying one copies everything, and they may
// move to any thread. Member defaults are the values a missing key takes, so
// `Config{}` is the built-in default configuration used when no file exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"

namespace ormelk::config {

enum class StorageBackend {
  Db,         // "db": the SQLite database in the data folder
  Ephemeral,  // "ephemeral": the in-memory store only
};

// "db" or "ephemeral".
std::string_view storage_backend_name(StorageBackend backend);

struct ServerConfig {
  std::uint16_t port = 19420;
  std::string host = "127.0.0.1";
  std::optional<std::string> api_key;
  bool mdns_enabled = true;
  std::optional<std::string> instance_name;

  bool operator==(const ServerConfig&) const = default;
};

struct WatchConfig {
  std::filesystem::path path;  // required in the file; "~" kept as written
  std::string parser = "claude_code";
  bool enabled = true;

  bool operator==(const WatchConfig&) const = default;
};

// Older form of the AI switches (the `features` table inside [ai]); folded
// into AiConfig by fold_legacy_ai and never written back.
struct LegacyAiFeatures {
  bool title_generation = true;
  bool skills_discovery = true;
  bool memory_extraction = true;

  bool operator==(const LegacyAiFeatures&) const = default;
};

struct AiConfig {
  std::optional<std::string> provider;
  bool title_generation = true;
  bool marker_detection = true;
  bool memory_extraction = true;
  bool skills_discovery = true;
  // Older form; only the decoder holds these. load_config clears them.
  std::optional<bool> enabled;
  std::optional<LegacyAiFeatures> features;

  bool operator==(const AiConfig&) const = default;
};

struct RankingConfig {
  std::uint32_t interval_hours = 6;
  std::uint64_t batch_size = 500;

  bool operator==(const RankingConfig&) const = default;
};

struct DuplicateCleanupConfig {
  std::uint32_t interval_hours = 24;
  double similarity_threshold = 0.75;
  std::uint64_t batch_size = 500;

  bool operator==(const DuplicateCleanupConfig&) const = default;
};

struct EmbeddingRefreshConfig {
  std::uint32_t interval_hours = 12;
  std::uint64_t batch_size = 100;

  bool operator==(const EmbeddingRefreshConfig&) const = default;
};

struct SkillCleanupConfig {
  std::uint32_t interval_hours = 24;
  double similarity_threshold = 0.8;
  std::uint64_t batch_size = 500;

  bool operator==(const SkillCleanupConfig&) const = default;
};

struct SchedulerConfig {
  RankingConfig ranking;
  DuplicateCleanupConfig duplicate_cleanup;
  EmbeddingRefreshConfig embedding_refresh;
  SkillCleanupConfig skill_cleanup;

  bool operator==(const SchedulerConfig&) const = default;
};

struct EphemeralConfig {
  std::uint64_t max_sessions = 100;
  std::uint64_t max_messages_per_session = 50;

  bool operator==(const EphemeralConfig&) const = default;
};

struct Config {
  StorageBackend storage = StorageBackend::Db;
  ServerConfig server;
  std::vector<WatchConfig> watch;
  AiConfig ai;
  SchedulerConfig scheduler;
  EphemeralConfig ephemeral;
  // Kept as written; "~" is expanded where the folder is used.
  std::filesystem::path data_dir = default_data_dir();

  bool operator==(const Config&) const = default;
};

// The built-in default configuration (every key at its default).
inline Config default_config() { return Config{}; }

// Folds the older [ai] form into the current switches and clears it:
// `enabled` false removes the provider; a `features` table replaces
// title_generation, memory_extraction and skills_discovery.
void fold_legacy_ai(AiConfig& ai);

enum class AiFeature { TitleGeneration, MarkerDetection, MemoryExtraction, SkillsDiscovery };

// The switch of `feature` as configured (without the provider test).
bool feature_switch(const AiConfig& ai, AiFeature feature);

// AI is active when a provider is present (any text, the empty one included)
// and at least one of the four switches is on.
bool ai_active(const AiConfig& ai);

// A feature is active when a provider is present and its own switch is on.
bool ai_feature_active(const AiConfig& ai, AiFeature feature);

// The example key shown (commented out) in the default configuration file.
inline constexpr std::string_view kApiKeyPlaceholder = "<replace-this!>";

// True when the configured API key is the default file's placeholder, which
// is no secret and must not be used as a key (start-up warns).
bool is_placeholder_api_key(const ServerConfig& server);

}  // namespace ormelk::config
