// The sentence encoder on random weights of the real model's shape (6 layers,
// hidden 384, 12 heads, intermediate 1536, 30522 words, 512 positions), at
// sequence length 128, batch 1 and batch 32, with one and two threads.
//
// Writes into WORK_DIR the weights (model.safetensors, config.json), the
// inputs (ids.bin, mask.bin: int64, 32 × 128) and our pooled, normalised
// outputs (ours.bin: float32, 32 × 384), so that bench/encoder_torch.py can
// run the same model on the same inputs in the same run. Prints one line per
// figure:
//   ours batch=32 threads=2 texts_per_s=...
//   ours rss_mb=... (model loaded, one text embedded)
// after one line naming the product kernel that ran (ours kernel=avx2).
//
// Usage: bench_encoder WORK_DIR [SECONDS_PER_FIGURE [KERNEL]]
// KERNEL (avx512, avx2 or none for CBLAS) caps the product kernel: avx2 runs
// the AVX2 kernel on a processor that has AVX-512. By default the widest
// kernel the processor runs is taken, as the service does.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "embeddings/bert_config.hpp"
#include "embeddings/bert_model.hpp"
#include "embeddings/pooling.hpp"
#include "embeddings/safetensors.hpp"

namespace {

using namespace ormelk::embeddings;
namespace fs = std::filesystem;

// The shapes written to the weights file, the config and the input buffers are all built from
// these, so a change here reaches them together. kHidden has to stay divisible by the 12 heads
// named in the config: 384 / 12 leaves 32 values per head.
constexpr std::size_t kVocab = 30522, kHidden = 384, kLayers = 6, kInner = 1536, kPositions = 512;
constexpr std::size_t kSeq = 128, kBatch = 32;

// A safetensors file puts its header, with every tensor's offsets, ahead of the data. The values
// therefore go to data.tmp first while the header is collected, and the two are joined at the end.
// The fixed seed gives the same weights on every run with the same standard library.
void write_weights(const fs::path& dir) {
  std::mt19937 engine(42);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  nlohmann::json header = nlohmann::json::object();
  std::ofstream data_out(dir / "data.tmp", std::ios::binary);
  std::size_t offset = 0;
  // Offsets count from the start of the data section, not of the file. The word embeddings take
  // 30522 × 384 × 4 = 46881792 bytes, so the position embeddings begin at 46881792. All tensors
  // draw from one engine, so reordering the calls changes their values.
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, float mean, float scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> values(n);
    for (float& v : values) v = mean + scale * normal(engine);
    data_out.write(reinterpret_cast<const char*>(values.data()), n * 4);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + n * 4}}};
    offset += n * 4;
  };
  // The scale multiplies a deviation of 0.05: 10 gives embeddings a spread of 0.5, while 1 leaves
  // the other tensors at 0.05. LayerNorm weights centre on 1, so normalised values roughly keep
  // their size.
  add("embeddings.word_embeddings.weight", {kVocab, kHidden}, 0, 10);
  add("embeddings.position_embeddings.weight", {kPositions, kHidden}, 0, 10);
  add("embeddings.token_type_embeddings.weight", {2, kHidden}, 0, 10);
  add("embeddings.LayerNorm.weight", {kHidden}, 1, 1);
  add("embeddings.LayerNorm.bias", {kHidden}, 0, 1);
  for (std::size_t l = 0; l < kLayers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* part : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      add(p + part + ".weight", {kHidden, kHidden}, 0, 1);
      add(p + part + ".bias", {kHidden}, 0, 1);
    }
    add(p + "attention.output.LayerNorm.weight", {kHidden}, 1, 1);
    add(p + "attention.output.LayerNorm.bias", {kHidden}, 0, 1);
    // Weight shapes are {outputs, inputs}: this layer widens 384 to 1536 and output.dense narrows
    // it back, hence the swapped dimensions.
    add(p + "intermediate.dense.weight", {kInner, kHidden}, 0, 1);
    add(p + "intermediate.dense.bias", {kInner}, 0, 1);
    add(p + "output.dense.weight", {kHidden, kInner}, 0, 1);
    add(p + "output.dense.bias", {kHidden}, 0, 1);
    add(p + "output.LayerNorm.weight", {kHidden}, 1, 1);
    add(p + "output.LayerNorm.bias", {kHidden}, 0, 1);
  }
  // Closing flushes the last buffered values; without it the copy below could miss the end of the
  // data.
  data_out.close();
  // Spaces, which JSON ignores, pad the header until the 8-byte length plus the text is a multiple
  // of 8, so the data starts aligned. A text of 101 bytes gets three spaces: 8 + 104 = 112.
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  // Taken after the padding, because a reader finds the data at 8 + n.
  std::uint64_t n = text.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << text;
  std::ifstream data_in(dir / "data.tmp", std::ios::binary);
  out << data_in.rdbuf();
  fs::remove(dir / "data.tmp");

  // These sizes must agree with the tensor shapes above. The head count shows in no shape, so it
  // is stated only here.
  nlohmann::json config = {{"vocab_size", kVocab},         {"hidden_size", kHidden},
                           {"num_hidden_layers", kLayers}, {"num_attention_heads", 12},
                           {"intermediate_size", kInner},  {"hidden_act", "gelu"},
                           {"hidden_dropout_prob", 0.1},   {"max_position_embeddings", kPositions},
                           {"type_vocab_size", 2},         {"initializer_range", 0.02},
                           {"layer_norm_eps", 1e-12},      {"pad_token_id", 0},
                           {"model_type", "bert"}};
  // The temporary stream closes at the end of the statement, so the text is on file before main
  // reads it back.
  std::ofstream(dir / "config.json") << config.dump();
}

// Writes the bare elements with no header, so a reader has to know the type and shape beforehand.
template <class T>
void write_raw(const fs::path& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Resident memory as the kernel reports it, in kB; stol skips the leading blanks and stops at the
// unit. Returns -1 if the line is not there.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Batch-first inputs: each text has 64 to 128 tokens, the rest is padding.
struct Inputs {
  // Row-major: token t of text b sits at b * kSeq + t in all three.
  std::vector<std::int64_t> ids, types, mask;
};

// The seed is fixed so that repeated runs embed the same texts. Types stay 0 throughout, which
// makes each text a single segment.
Inputs make_inputs() {
  std::mt19937 engine(7);
  Inputs in;
  in.ids.resize(kBatch * kSeq);
  in.types.assign(kBatch * kSeq, 0);
  in.mask.resize(kBatch * kSeq);
  for (std::size_t b = 0; b < kBatch; ++b) {
    // Text 0 is always full, so the batch-1 figures measure 128 real tokens without padding. The
    // others get 64 + (0 to 64) tokens.
    std::size_t length = b == 0 ? kSeq : 64 + engine() % 65;
    for (std::size_t t = 0; t < kSeq; ++t) {
      bool real = t < length;
      // Drawn ids run from 1000 to 29999, below kVocab, so each has a row in the embedding table.
      in.ids[b * kSeq + t] = real ? (t == 0 ? 101 : 1000 + engine() % 29000) : 0;
      in.mask[b * kSeq + t] = real ? 1 : 0;
    }
  }
  return in;
}

// Embeds the first `batch` texts and returns batch × kHidden floats, text after text. `batch` must
// not exceed kBatch, since the spans view the input arrays directly.
std::vector<float> embed_batch(const BertModel& model, const Inputs& in, std::size_t batch,
                               std::size_t threads) {
  const std::size_t n = batch * kSeq;
  std::span<const std::int64_t> ids(in.ids.data(), n), types(in.types.data(), n),
      mask(in.mask.data(), n);
  std::vector<float> hidden = model.forward(ids, types, mask, batch, kSeq, threads);
  std::vector<float> out;
  for (std::size_t b = 0; b < batch; ++b) {
    // Text b's token vectors and its mask must be cut at matching places: for b = 1 the vectors
    // start at float 128 × 384 = 49152 and the mask at 128.
    auto pooled = mean_pool_normalized(
        std::span<const float>(hidden.data() + b * kSeq * kHidden, kSeq * kHidden),
        mask.subspan(b * kSeq, kSeq), kSeq, kHidden);
    out.insert(out.end(), pooled.begin(), pooled.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_encoder WORK_DIR [SECONDS_PER_FIGURE [KERNEL]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
  // Without a KERNEL argument this choice stands. A wrong name ends the program before anything is
  // written to WORK_DIR.
  gemm::Kernel kernel = gemm::widest_kernel();
  if (argc > 3) {
    const std::string name = argv[3];
    if (name == "avx512") {
      kernel = gemm::Kernel::avx512;
    } else if (name == "avx2") {
      kernel = gemm::Kernel::avx2;
    } else if (name == "none") {
      kernel = gemm::Kernel::none;
    } else {
      std::fprintf(stderr, "bench_encoder: unknown kernel %s (avx512, avx2 or none)\n", argv[3]);
      return 2;
    }
  }
  fs::create_directories(dir);
  write_weights(dir);
  const Inputs inputs = make_inputs();
  write_raw(dir / "ids.bin", inputs.ids);
  write_raw(dir / "mask.bin", inputs.mask);

  std::ifstream config_in(dir / "config.json");
  std::string config_text((std::istreambuf_iterator<char>(config_in)), {});
  const BertModel model = BertModel::load(TensorFile::open(dir / "model.safetensors"),
                                          parse_bert_config(config_text), kernel);
  // The name comes from the loaded model rather than the argument, so the line tells which kernel
  // the figures belong to.
  std::printf("ours kernel=%s\n", gemm::kernel_name(model.kernel()));
  // One text goes through before memory is read, so the figure includes what a first forward pass
  // leaves resident.
  embed_batch(model, inputs, 1, 1);
  std::printf("ours rss_mb=%.1f (model loaded, one text embedded)\n", rss_kb() / 1024.0);

  write_raw(dir / "ours.bin", embed_batch(model, inputs, kBatch, 1));
  for (std::size_t threads : {1, 2}) {
    // Both elements need the same type for the braced list to deduce, hence the explicit
    // std::size_t{1}.
    for (std::size_t batch : {std::size_t{1}, kBatch}) {
      embed_batch(model, inputs, batch, threads);  // warm-up
      std::size_t texts = 0;
      auto start = std::chrono::steady_clock::now();
      double elapsed = 0;
      // The clock is read only after a whole batch, so a figure can overrun `seconds`. The rate
      // divides by the time really elapsed, which keeps the overrun from skewing it.
      while (elapsed < seconds) {
        embed_batch(model, inputs, batch, threads);
        texts += batch;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      std::printf("ours batch=%zu threads=%zu texts_per_s=%.2f\n", batch, threads, texts / elapsed);
      // Shows each figure as soon as it is ready even when the output goes to a pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}
