/*
 * Turns three files from the hub cache or from local paths into one embedding model, and keeps the
 * outcome of that load for the whole process. Every reader checks a file's size before its
 * contents and returns a failure text that already names the step, so callers pass it on
 * unchanged. The configuration has to be read before the weights, because the encoder is built
 * against it. The slot has one loader at a time: a flag under the mutex claims the load, the load
 * itself runs unlocked, and its outcome is then published through an atomic pointer that later
 * callers read without locking.
 */
#include "embeddings/embedding_model.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "embeddings/bert_config.hpp"
#include "embeddings/safetensors.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::embeddings {
namespace {

constexpr const char* kTarget = "ormelk::embeddings";

ModelResult failed(const char* prefix, const std::string& detail) {
  return ModelResult::failure(fmt::format("{}{}", prefix, detail));
}

TextResult<std::string> read_utf8(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return TextResult<std::string>::failure(
        fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream contents;
  // An empty file inserts nothing here and sets the failbit of `contents`, not an exception, so
  // `text` is simply empty.
  contents << in.rdbuf();
  std::string text = contents.str();
  if (!base::is_valid_utf8(text)) {
    return TextResult<std::string>::failure("stream did not contain valid UTF-8");
  }
  return TextResult<std::string>::success(std::move(text));
}

ModelSlot& process_slot() {
  // A function-local static is built on first use, and the language makes concurrent first calls
  // wait for that one construction.
  static ModelSlot slot;
  return slot;
}

// One of the model's files: its name in the repository, the largest it may
// be (what this model's file holds, with a wide margin), and the text in
// front of a failure to fetch it.
struct ModelFile {
  const char* name;
  std::uint64_t max_bytes;
  const char* fetch_failure;
};
// Bounds are written as shifts: 64 << 10 is 65,536 bytes. A file of exactly that size passes and
// one of 65,537 is refused.
constexpr ModelFile kConfigFile{"config.json", std::uint64_t{64} << 10,
                                "Failed to download config: "};
constexpr ModelFile kTokenizerFile{"tokenizer.json", std::uint64_t{8} << 20,
                                   "Failed to download tokenizer: "};
constexpr ModelFile kWeightsFile{"model.safetensors", std::uint64_t{256} << 20,
                                 "Failed to download weights: "};

// Why the file at `path` is larger than `file` may be, if it is.
std::optional<std::string> oversized(const std::filesystem::path& path, const ModelFile& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // A size that cannot be read, as for a missing file, is also returned as a fault, so the readers
  // stop before opening the file.
  if (ec) return fmt::format("{}: {}", path.string(), ec.message());
  if (size <= file.max_bytes) return std::nullopt;
  return fmt::format("{} holds {} bytes, more than the {} allowed", file.name, size,
                     file.max_bytes);
}

TextResult<BertConfig> read_config(const std::filesystem::path& path) {
  using Result = TextResult<BertConfig>;
  if (auto fault = oversized(path, kConfigFile)) {
    return Result::failure("Failed to read config: " + *fault);
  }
  auto text = read_utf8(path);
  if (!text) return Result::failure("Failed to read config: " + text.error());
  try {
    return Result::success(parse_bert_config(text.value()));
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Failed to parse config: {}", e.what()));
  }
}

TextResult<std::shared_ptr<const Tokenizer>> read_tokenizer(const std::filesystem::path& path) {
  using Result = TextResult<std::shared_ptr<const Tokenizer>>;
  if (auto fault = oversized(path, kTokenizerFile)) {
    return Result::failure("Failed to load tokenizer: " + *fault);
  }
  try {
    return Result::success(Tokenizer::load(path));
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Failed to load tokenizer: {}", e.what()));
  }
}

// The encoder comes back behind a shared pointer because its layers hold unique_ptrs and cannot be
// copied, while the fetch callback must both keep the result and return it.
TextResult<std::shared_ptr<BertModel>> read_weights(const std::filesystem::path& path,
                                                    const BertConfig& config) {
  using Result = TextResult<std::shared_ptr<BertModel>>;
  if (auto fault = oversized(path, kWeightsFile)) {
    return Result::failure("Failed to load weights: " + *fault);
  }
  std::shared_ptr<const TensorFile> weights;
  try {
    weights = TensorFile::open(path);
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Failed to load weights: {}", e.what()));
  }
  // A second try block gives tensor and shape errors their own prefix, apart from those of opening
  // the file. The model takes over the shared ownership of `weights`.
  try {
    return Result::success(
        std::make_shared<BertModel>(BertModel::load(std::move(weights), config)));
  } catch (const std::exception& e) {
    return Result::failure(fmt::format("Failed to load model: {}", e.what()));
  }
}

// Moves the encoder out of `bert`, which must not be used afterwards; both callers drop their
// pointer to it on return.
ModelResult assemble(BertModel& bert, std::shared_ptr<const Tokenizer> tokenizer) {
  return ModelResult::success(std::make_shared<const EmbeddingModel>(
      EmbeddingModel{std::move(bert), std::move(tokenizer)}));
}

}  // namespace

ModelResult build_embedding_model(const std::filesystem::path& config_path,
                                  const std::filesystem::path& tokenizer_path,
                                  const std::filesystem::path& weights_path) {
  auto config = read_config(config_path);
  if (!config) return ModelResult::failure(config.error());
  auto tokenizer = read_tokenizer(tokenizer_path);
  if (!tokenizer) return ModelResult::failure(tokenizer.error());
  auto bert = read_weights(weights_path, config.value());
  if (!bert) return ModelResult::failure(bert.error());
  return assemble(*bert.value(), std::move(tokenizer.value()));
}

namespace {

// The fetches and the build, without the log lines of load_embedding_model.
// Each file is read as it arrives, and the cache keeps it only when it
// reads: the weights are read against the configuration fetched before.
ModelResult fetch_and_build(const HubSettings& settings) {
  auto client = HubClient::create(settings);
  if (!client) return failed("Failed to create HF API: ", client.error());
  const HubRepo repo{kModelRepository, kModelRevision};

  // Fetches `file`, which `read` accepts by storing what it read (a failure
  // text otherwise); the failure of the fetch, if any.
  auto fetch = [&](const ModelFile& file, auto read) -> std::optional<std::string> {
    FileRule rule;
    rule.max_bytes = file.max_bytes;
    // The lambda captures `read` by reference, so the rule may be used only while this call of
    // `fetch` runs.
    rule.accept = [&](const std::filesystem::path& path) -> std::optional<std::string> {
      auto outcome = read(path);
      if (!outcome) return outcome.error();
      return std::nullopt;
    };
    HubFile got = client.value().get(repo, file.name, rule);
    if (got) return std::nullopt;
    // A refusal carries the reader's own text, prefix included; other faults get the file's
    // download prefix in front.
    if (got.refused) return std::move(got.fault);
    return file.fetch_failure + got.fault;
  };

  std::optional<BertConfig> config;
  if (auto fault = fetch(kConfigFile, [&](const std::filesystem::path& path) {
        auto read = read_config(path);
        // Stored only on success, so a file that fails to read leaves `config` empty.
        if (read) config = read.value();
        return read;
      })) {
    return ModelResult::failure(std::move(*fault));
  }
  std::shared_ptr<const Tokenizer> tokenizer;
  if (auto fault = fetch(kTokenizerFile, [&](const std::filesystem::path& path) {
        auto read = read_tokenizer(path);
        if (read) tokenizer = read.value();
        return read;
      })) {
    return ModelResult::failure(std::move(*fault));
  }
  std::shared_ptr<BertModel> bert;
  if (auto fault = fetch(kWeightsFile, [&](const std::filesystem::path& path) {
        // Dereferencing `config` relies on the configuration fetch above having succeeded; moving
        // this fetch ahead of it would read an empty optional.
        auto read = read_weights(path, *config);
        if (read) bert = read.value();
        return read;
      })) {
    return ModelResult::failure(std::move(*fault));
  }
  return assemble(*bert, std::move(tokenizer));
}

}  // namespace

ModelResult load_embedding_model(const HubSettings& settings) {
  base::log_info(kTarget, "Loading embedding model: {}", kModelRepository);
  ModelResult model = fetch_and_build(settings);
  if (model) {
    base::log_info(kTarget, "Embedding model loaded successfully");
  } else {
    base::log_warn(kTarget, "Embedding model unavailable until the service restarts: {}",
                   model.error());
  }
  return model;
}

// Runs `load` without holding the mutex, so try_get() can still answer at once during a long load.
// The caller must have set `loading_` first, which keeps a second fill from replacing an outcome
// that `ready_` already points to.
void ModelSlot::fill(const Loader& load) {
  std::optional<ModelResult> result;
  try {
    result.emplace(load());
  } catch (const std::exception& e) {
    result.emplace(ModelResult::failure(e.what()));
  } catch (...) {
    result.emplace(ModelResult::failure("the model load failed"));
  }
  std::lock_guard lock(mu_);
  outcome_.emplace(std::move(*result));
  loading_ = false;
  // The release store comes after `outcome_` is complete and pairs with the acquire loads in get()
  // and try_get(): a thread that sees the pointer also sees the whole result. The pointer stays
  // valid because `outcome_` is not written again.
  ready_.store(&*outcome_, std::memory_order_release);
  cv_.notify_all();
}

ModelResult ModelSlot::get(const Loader& load) {
  if (const ModelResult* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::unique_lock lock(mu_);
  if (!outcome_ && !loading_) {
    loading_ = true;
    // fill() locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    fill(load);
    lock.lock();
    return *outcome_;
  }
  // The predicate covers spurious wake-ups and also waits for a load that try_get() handed to its
  // starter.
  cv_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

std::optional<ModelResult> ModelSlot::try_get(const Loader& load, const Starter& start) {
  if (const ModelResult* ready = ready_.load(std::memory_order_acquire)) return *ready;
  {
    std::lock_guard lock(mu_);
    // The load may have ended between the atomic check and taking the lock, so the outcome is
    // checked again before a new load is claimed.
    if (outcome_) return *outcome_;
    if (loading_) return std::nullopt;
    loading_ = true;
  }
  // The load of the job, or a failed load when the job is dropped unrun.
  struct Job {
    ModelSlot* slot;
    Loader load;
    bool ran = false;
    // Runs when the last copy of the job goes. Without it a dropped job would leave `loading_` set
    // and get() callers waiting forever.
    ~Job() {
      if (!ran)
        slot->fill(
            []() -> ModelResult { return ModelResult::failure("the model load did not start"); });
    }
  };
  // Shared because std::function needs a copyable callable, and with its own copy of `load`
  // because the job can outlive this call. The mutex is already released, as a starter may run or
  // drop the job at once, and both paths lock it.
  std::shared_ptr<Job> job(new Job{this, load});
  try {
    start([job] {
      // Set before fill(), so the destructor does not store a second outcome.
      job->ran = true;
      job->slot->fill(job->load);
    });
  } catch (...) {
    // `start` refused the job; its copy is gone, so the failure is stored.
  }
  // Nothing is returned even if the starter threw: the failure is stored as `job` is destroyed on
  // the way out, and the next call returns it.
  return std::nullopt;
}

namespace {

ModelResult load_process_model() { return load_embedding_model(HubSettings::from_environment()); }

}  // namespace

// The result is dropped here, but a failure stays in the slot for later callers.
void init_embedding_model() { process_slot().get(load_process_model); }

ModelResult get_embedding_model() { return process_slot().get(load_process_model); }

std::optional<ModelResult> ready_embedding_model() {
  return process_slot().try_get(load_process_model, [](std::function<void()> job) {
    runtime::BlockingPool::current().post(std::move(job));
  });
}

}  // namespace ormelk::embeddings
