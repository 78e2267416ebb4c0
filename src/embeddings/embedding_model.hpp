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

// Fetches config.json, tokenizer.json and model.safetensors, in that order,
// and builds the model. Each file is read as it arrives (the weights against
// the configuration), and the hub cache keeps only a file that reads; a
// cached file that does not read is fetched again. Each file has a size
// bound well above this model's, and all downloads together have
// settings.time_limit. Logs "Loading embedding model: …" first, then
// "Embedding model loaded successfully" or one WARN with the failure; a
// failure is the text of the first failing step ("Failed to download
// config: …", "Failed to parse config: …", "Failed to load weights: …",
// ...). The process slot runs it once, so a failure is logged once.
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
  // Runs a job somewhere else (a blocking-pool thread).
  using Starter = std::function<void(std::function<void()> job)>;

  ModelResult get(const Loader& load);

  // The outcome when the load has ended; otherwise nothing, at once, after
  // handing the load to `start` when no load has begun. get() callers wait
  // for a load started so. A job that `start` destroys unrun counts as a
  // failed load. The slot must outlive the job.
  std::optional<ModelResult> try_get(const Loader& load, const Starter& start);

 private:
  void fill(const Loader& load);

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
// The same when the load has ended; otherwise nothing, at once, with the
// load started on the blocking pool when nobody has started it. For callers
// that have an answer without the model and must not wait for a download.
std::optional<ModelResult> ready_embedding_model();

}  // namespace ormelk::embeddings
