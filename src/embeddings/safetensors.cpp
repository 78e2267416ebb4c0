/*
 * Maps a weights file, checks its JSON header entry by entry and hands out tensor values as
 * floats. open() builds the object, maps the file and runs parse_header(), which fills tensors_
 * with spans into the mapping; find() and floats() then read that table without changing it.
 * Failed checks throw through fail(), and the destructor of a half-built object releases its
 * mapping. A view that floats() returns points into the mapping, so the TensorFile must outlive
 * it.
 */
#include "embeddings/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/json_error.hpp"
#include "base/text.hpp"
#include "embeddings/model_json.hpp"

namespace ormelk::embeddings {
namespace {

using nlohmann::json;

// Limits how much text the JSON parser is given, however large the file itself is.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

struct DtypeName {
  const char* name;
  Dtype dtype;
  std::size_t size;
};
// The size is in bytes per element; parse_header() multiplies it by the element count to check a
// tensor's byte range.
constexpr DtypeName kDtypes[] = {
    {"F64", Dtype::F64, 8},   {"F32", Dtype::F32, 4}, {"F16", Dtype::F16, 2},
    {"BF16", Dtype::BF16, 2}, {"I64", Dtype::I64, 8}, {"I32", Dtype::I32, 4},
    {"I16", Dtype::I16, 2},   {"I8", Dtype::I8, 1},   {"U8", Dtype::U8, 1},
    {"BOOL", Dtype::Bool, 1},
};

// A tensor's name as an error text shows it: the file chooses the names, so
// a long one is cut.
std::string shown(std::string_view name) {
  constexpr std::size_t kShownBytes = 64;
  std::string text(base::cut_bytes(name, kShownBytes));
  if (text.size() < name.size()) text += "…";
  return text;
}

// The member `key` of `object`, or null; a reference, never a copy.
const json& member(const json& object, const char* key) {
  // Static because a reference to it is returned. A missing member reads as null and so fails the
  // caller's type check, like a member of the wrong type.
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const DtypeName& dtype_of(const json& value, const std::string& tensor) {
  if (value.is_string()) {
    for (const auto& d : kDtypes) {
      if (value == d.name) return d;
    }
  }
  fail(fmt::format("tensor '{}' has an unknown dtype {}", shown(tensor),
                   base::json_value_hint(value)));
}

std::uint64_t element_count(const std::vector<std::uint64_t>& shape, const std::string& tensor) {
  std::uint64_t count = 1;
  for (std::uint64_t dim : shape) {
    // Dividing first finds an overflow before the product wraps: for 2^32 × 2^32 the count 2^32
    // exceeds the quotient 2^32 - 1. A zero dimension skips the division, and an empty shape
    // leaves the count at 1, a scalar.
    if (dim != 0 && count > std::numeric_limits<std::uint64_t>::max() / dim) {
      fail(fmt::format("tensor '{}' has a shape too large to address", shown(tensor)));
    }
    count *= dim;
  }
  return count;
}

// At most the first 8 dimensions: the file chooses how many there are.
std::string shape_text(const std::vector<std::uint64_t>& shape) {
  constexpr std::size_t kShownDims = 8;
  if (shape.size() <= kShownDims) return fmt::format("[{}]", fmt::join(shape, ", "));
  return fmt::format("[{}, … {} dimensions]",
                     fmt::join(shape.begin(), shape.begin() + kShownDims, ", "), shape.size());
}

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  if (exponent == 0) {
    // Zero or subnormal: mantissa · 2^-24.
    float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  }
  // The exponent bias goes from 15 to 127, hence the 112, and the 10 mantissa bits move up 13
  // places to the top of the 23. For 0x3C00 the exponent 15 becomes 127 and the result is 1.0.
  // Exponent 31 stays an infinity or a NaN.
  std::uint32_t bits = exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13)
                                        : sign | ((exponent + 112) << 23) | (mantissa << 13);
  return std::bit_cast<float>(bits);
}

// Copies the bytes because p may be unaligned; the caller makes sure that sizeof(T) bytes are
// readable.
template <class T>
T load_le(const std::byte* p) {
  T value{};
  std::memcpy(&value, p, sizeof(T));  // little-endian hosts only (x86-64, arm64)
  return value;
}

}  // namespace

std::shared_ptr<const TensorFile> TensorFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    fail(fmt::format("{}: {}", path.string(), std::strerror(err)));
  }
  // Owned before the mapping exists, so an exception from here on runs the destructor. make_shared
  // could not reach the private constructor.
  std::shared_ptr<TensorFile> file(new TensorFile());
  file->map_size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file stays unmapped and parse_header() refuses it
  // for its size.
  if (file->map_size_ > 0) {
    void* map = ::mmap(nullptr, file->map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      file->map_size_ = 0;
      fail(fmt::format("{}: mmap failed: {}", path.string(), std::strerror(err)));
    }
    file->map_ = static_cast<const std::byte*>(map);
  }
  ::close(fd);
  // The mapping stays valid after its descriptor is closed.
  file->parse_header();
  return file;
}

TensorFile::~TensorFile() {
  if (map_ != nullptr) ::munmap(const_cast<std::byte*>(map_), map_size_);
}

void TensorFile::parse_header() {
  if (map_size_ < 8) fail(fmt::format("file of {} bytes is too small for a header", map_size_));
  auto header_len = load_le<std::uint64_t>(map_);
  if (header_len > kMaxHeaderBytes) fail(fmt::format("header length {} is too large", header_len));
  // The first check guarantees 8 bytes, so this subtraction cannot wrap. A 12-byte file leaves
  // room for a header of at most 4 bytes.
  if (header_len > map_size_ - 8) {
    fail(fmt::format("header length {} exceeds the file size {}", header_len, map_size_));
  }
  std::string_view text(reinterpret_cast<const char*>(map_ + 8), header_len);
  json header;
  try {
    header = parse_model_json(text);
  } catch (const std::runtime_error& e) {
    fail(fmt::format("invalid header: {}", e.what()));
  }
  if (!header.is_object()) fail("invalid header: not a JSON object");

  const std::byte* data = map_ + 8 + header_len;
  std::uint64_t data_size = map_size_ - 8 - header_len;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    if (!entry.is_object())
      fail(fmt::format("tensor '{}' is not described by an object", shown(name)));
    const DtypeName& dtype = dtype_of(member(entry, "dtype"), name);

    const json& shape_json = member(entry, "shape");
    if (!shape_json.is_array()) fail(fmt::format("tensor '{}' has no shape", shown(name)));
    std::vector<std::uint64_t> shape;
    for (const json& dim : shape_json) {
      // Negative and fractional numbers are not unsigned to the JSON library, so they are refused
      // before the conversion.
      if (!dim.is_number_unsigned())
        fail(fmt::format("tensor '{}' has an invalid shape", shown(name)));
      shape.push_back(dim.get<std::uint64_t>());
    }

    const json& offsets = member(entry, "data_offsets");
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned()) {
      fail(fmt::format("tensor '{}' has invalid data offsets", shown(name)));
    }
    auto begin = offsets[0].get<std::uint64_t>();
    auto end = offsets[1].get<std::uint64_t>();
    // Offsets count from the first byte after the header. With begin <= end <= data_size, the
    // later end - begin cannot wrap and the span stays inside the mapping.
    if (begin > end || end > data_size) {
      fail(fmt::format("tensor '{}' lies outside the data ({}..{} of {} bytes)", shown(name), begin,
                       end, data_size));
    }
    std::uint64_t count = element_count(shape, name);
    // The division guards the multiplication against wrapping. F32 with shape [2, 3] needs 6 · 4 =
    // 24 bytes, no more and no fewer.
    if (count > std::numeric_limits<std::uint64_t>::max() / dtype.size ||
        count * dtype.size != end - begin) {
      fail(fmt::format("tensor '{}' of shape {} does not fill its {} bytes", shown(name),
                       shape_text(shape), end - begin));
    }
    tensors_.emplace(name, TensorInfo{dtype.dtype, std::move(shape),
                                      std::span<const std::byte>(data + begin, end - begin)});
  }
}

const TensorInfo* TensorFile::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

FloatTensor TensorFile::floats(const std::string& name,
                               const std::vector<std::uint64_t>& shape) const {
  const TensorInfo* info = find(name);
  if (info == nullptr) fail(fmt::format("cannot find tensor {}", name));
  if (info->shape != shape) {
    fail(fmt::format("shape mismatch for {}, expected {}, got {}", name, shape_text(shape),
                     shape_text(info->shape)));
  }
  FloatTensor tensor;
  tensor.shape_ = info->shape;
  const std::byte* p = info->bytes.data();
  std::size_t n = 0;
  switch (info->dtype) {
    case Dtype::F32:
      n = info->bytes.size() / 4;
      // The header's length decides where the data starts, so alignment is not a given. Aligned
      // values are used in place without a copy.
      if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) {
        tensor.data_ = reinterpret_cast<const float*>(p);
        tensor.size_ = n;
        return tensor;
      }
      tensor.owned_ = std::make_unique<float[]>(n);
      std::memcpy(tensor.owned_.get(), p, n * 4);
      break;
    case Dtype::F16:
    case Dtype::BF16:
      n = info->bytes.size() / 2;
      tensor.owned_ = std::make_unique<float[]>(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto half = load_le<std::uint16_t>(p + 2 * i);
        // A BF16 value is the upper half of a 32-bit float, so a shift is enough: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        tensor.owned_[i] = info->dtype == Dtype::F16
                               ? half_to_float(half)
                               : std::bit_cast<float>(std::uint32_t{half} << 16);
      }
      break;
    case Dtype::F64:
      n = info->bytes.size() / 8;
      tensor.owned_ = std::make_unique<float[]>(n);
      for (std::size_t i = 0; i < n; ++i) {
        tensor.owned_[i] = static_cast<float>(load_le<double>(p + 8 * i));
      }
      break;
    default:
      fail(fmt::format("tensor {} does not hold floating-point values", name));
  }
  // The heap array keeps its address when the FloatTensor is moved, so data_ stays right.
  tensor.data_ = tensor.owned_.get();
  tensor.size_ = n;
  return tensor;
}

}  // namespace ormelk::embeddings
