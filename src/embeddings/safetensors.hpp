// TensorFile: a weights file in the safetensors layout (an 8-byte
// little-endian header length, a JSON header naming each tensor's dtype,
// shape and byte range, then the data), mapped read-only for its lifetime.
//
// open() checks the whole header before anything is used: the header length
// against the file size, every dtype, every shape's element count against its
// byte range, and every range against the data size. No later read leaves the
// mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormelk::embeddings {

enum class Dtype { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

struct TensorInfo {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> bytes;  // inside the mapping
};

// A tensor's values as 32-bit floats: a view into the mapping when the file
// holds aligned F32 data, else an owned converted copy (F16, BF16, F64, or
// F32 at an unaligned offset). Movable; the data pointer stays valid.
class FloatTensor {
 public:
  FloatTensor() = default;
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::vector<std::uint64_t>& shape() const { return shape_; }

 private:
  friend class TensorFile;
  const float* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> shape_;
  std::unique_ptr<float[]> owned_;
};

class TensorFile {
 public:
  // Maps `path` and checks its header. Throws std::runtime_error with the
  // fault ("header length 1000 exceeds the file size 12", ...).
  static std::shared_ptr<const TensorFile> open(const std::filesystem::path& path);
  ~TensorFile();
  TensorFile(const TensorFile&) = delete;
  TensorFile& operator=(const TensorFile&) = delete;

  // The tensor of that name, or nullptr.
  const TensorInfo* find(std::string_view name) const;
  // The tensor as floats after checking that it exists and has `shape`.
  // Throws std::runtime_error naming the tensor when it is missing, has
  // another shape or an integer dtype.
  FloatTensor floats(const std::string& name, const std::vector<std::uint64_t>& shape) const;

 private:
  TensorFile() = default;
  void parse_header();

  const std::byte* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

}  // namespace ormelk::embeddings
