// EmbeddingModel and the process-wide model slot.
//
// The process has one sentence-embedding model. The first get_embedding_model()
// loads it (fetching its files through the hub cache when needed) on the
// caller's thread; callers that arrive meanwhile wait for that load. The
// outcome, the model or the load's failure text, is kept for the life of the
// process: a failed load is never retried. Call only where blocking is
// allowed (blocking-pool threads, the MCP thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "embeddings/bert_model.hpp"
#include "embeddings/hub_client.hpp"
#include "embeddings/result.hpp"
#include "embeddings/tokenizer.hpp"

namespace ormelk::embeddings {

inline constexpr const char* kModelRepository = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* kModelRevision = "main";

enum class Device { Cpu };

// The loaded model; read-only and shared by every thread that embeds.
struct EmbeddingModel {
  BertModel model;
  std::shared_ptr<const Tokenizer> tokenizer;
  Device device = Device::Cpu;
};

using ModelResult = TextResult<std::shared_ptr<const EmbeddingModel>>;

// Fetches config.json, tokenizer.json and model.safetensors (in that order,
// all three before any is read) and builds the model. Logs "Loading embedding
// model: …" first, then "Embedding model loaded successfully" or one WARN with
// the failure; a failure is the text of the first failing step ("Failed to
// download config: …", "Failed to parse config: …", "Failed to load weights:
// …", ...). The process slot runs it once, so a failure is logged once.
ModelResult load_embedding_model(const HubSettings& settings);

// The load's steps after the downloads: reads and parses the configuration,
// loads the tokenizer, maps the weights and builds the encoder from the three
// local files. Logs nothing.
ModelResult build_embedding_model(const std::filesystem::path& config_path,
                                  const std::filesystem::path& tokenizer_path,
                                  const std::filesystem::path& weights_path);

// A once-filled slot for a load outcome. The first get() runs `load` on its
// own thread; concurrent callers block until it ends; later calls return the
// stored outcome after one atomic check. A loader that throws counts as a
// failed load (its exception text is stored), never as "not loaded yet".
class ModelSlot {
 public:
  using Loader = std::function<ModelResult()>;
  ModelResult get(const Loader& load);

 private:
  std::atomic<const ModelResult*> ready_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  bool loading_ = false;
  std::optional<ModelResult> outcome_;
};

// The process's model slot filled by load_embedding_model() with the
// settings of HubSettings::from_environment().
void init_embedding_model();
// The process's model, or a copy of the load's failure text.
ModelResult get_embedding_model();

}  // namespace ormelk::embeddings
