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
  contents << in.rdbuf();
  std::string text = contents.str();
  if (!base::is_valid_utf8(text)) {
    return TextResult<std::string>::failure("stream did not contain valid UTF-8");
  }
  return TextResult<std::string>::success(std::move(text));
}

ModelSlot& process_slot() {
  static ModelSlot slot;
  return slot;
}

}  // namespace

ModelResult build_embedding_model(const std::filesystem::path& config_path,
                                  const std::filesystem::path& tokenizer_path,
                                  const std::filesystem::path& weights_path) {
  auto config_text = read_utf8(config_path);
  if (!config_text) return failed("Failed to read config: ", config_text.error());
  BertConfig config;
  try {
    config = parse_bert_config(config_text.value());
  } catch (const std::exception& e) {
    return failed("Failed to parse config: ", e.what());
  }
  std::shared_ptr<const Tokenizer> tokenizer;
  try {
    tokenizer = Tokenizer::load(tokenizer_path);
  } catch (const std::exception& e) {
    return failed("Failed to load tokenizer: ", e.what());
  }
  std::shared_ptr<const TensorFile> weights;
  try {
    weights = TensorFile::open(weights_path);
  } catch (const std::exception& e) {
    return failed("Failed to load weights: ", e.what());
  }
  std::shared_ptr<EmbeddingModel> model;
  try {
    model = std::make_shared<EmbeddingModel>(
        EmbeddingModel{BertModel::load(std::move(weights), config), std::move(tokenizer)});
  } catch (const std::exception& e) {
    return failed("Failed to load model: ", e.what());
  }
  return ModelResult::success(std::move(model));
}

namespace {

// The fetches and the build, without the log lines of load_embedding_model.
ModelResult fetch_and_build(const HubSettings& settings) {
  auto client = HubClient::create(settings);
  if (!client) return failed("Failed to create HF API: ", client.error());
  const HubRepo repo{kModelRepository, kModelRevision};
  auto config_path = client.value().get(repo, "config.json");
  if (!config_path) return failed("Failed to download config: ", config_path.error());
  auto tokenizer_path = client.value().get(repo, "tokenizer.json");
  if (!tokenizer_path) return failed("Failed to download tokenizer: ", tokenizer_path.error());
  auto weights_path = client.value().get(repo, "model.safetensors");
  if (!weights_path) return failed("Failed to download weights: ", weights_path.error());

  return build_embedding_model(config_path.value(), tokenizer_path.value(), weights_path.value());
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

ModelResult ModelSlot::get(const Loader& load) {
  if (const ModelResult* ready = ready_.load(std::memory_order_acquire)) return *ready;
  std::unique_lock lock(mu_);
  if (!outcome_ && !loading_) {
    loading_ = true;
    lock.unlock();
    std::optional<ModelResult> result;
    try {
      result.emplace(load());
    } catch (const std::exception& e) {
      result.emplace(ModelResult::failure(e.what()));
    } catch (...) {
      result.emplace(ModelResult::failure("the model load failed"));
    }
    lock.lock();
    outcome_.emplace(std::move(*result));
    loading_ = false;
    ready_.store(&*outcome_, std::memory_order_release);
    cv_.notify_all();
    return *outcome_;
  }
  cv_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

void init_embedding_model() {
  process_slot().get([] { return load_embedding_model(HubSettings::from_environment()); });
}

ModelResult get_embedding_model() {
  return process_slot().get([] { return load_embedding_model(HubSettings::from_environment()); });
}

}  // namespace ormelk::embeddings
