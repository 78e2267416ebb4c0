/*
 * Keeps what is known of a record's tool call under the record's uuid, in one of two maps chosen
 * by the form of the uuid. to_bytes makes that choice for find, get and erase alike, so a uuid is
 * looked up in the same map it was stored in. pack and unpack carry a call through one string of
 * length-prefixed texts.
 */
#include "parser/call_index.hpp"

#include <functional>

namespace ormelk::parser {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits are refused, so such a uuid is keyed as text and stays distinct from its
  // lower-case spelling.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void put_text(std::string& out, std::string_view text) {
  // The length as 7-bit groups, low first, then the bytes.
  std::size_t n = text.size();
  do {
    const auto low = static_cast<char>(n & 0x7f);
    n >>= 7;
    // The top bit says that another group follows: length 200 is written as 0xC8 0x01, length 0 as
    // a single zero byte.
    out.push_back(static_cast<char>(low | (n != 0 ? 0x80 : 0)));
  } while (n != 0);
  out.append(text);
}

// Reads one text written by put_text and moves `in` past it, so repeated calls yield the texts in
// order. `in` must not be empty, since front() needs a byte.
std::string take_text(std::string_view& in) {
  std::size_t n = 0;
  int shift = 0;
  while (true) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
    shift += 7;
  }
  std::string text(in.substr(0, n));
  in.remove_prefix(n);
  return text;
}

}  // namespace

std::size_t CallIndex::BytesHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool CallIndex::to_bytes(std::string_view uuid, Bytes& out) {
  if (uuid.size() != 36) return false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < uuid.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = hex_digit(uuid[i]);
    // Digits between dashes come in even groups (8-4-4-4-12), so i + 1 stays inside the text; a
    // misplaced dash fails as a digit.
    const int low = hex_digit(uuid[i + 1]);
    if (high < 0 || low < 0) return false;
    out[k++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return true;
}

CallIndex::Entry* CallIndex::find(std::string_view uuid) {
  Bytes bytes;
  if (to_bytes(uuid, bytes)) {
    const auto it = by_bytes_.find(bytes);
    return it == by_bytes_.end() ? nullptr : &it->second;
  }
  const auto it = by_text_.find(std::string(uuid));
  return it == by_text_.end() ? nullptr : &it->second;
}

CallIndex::Entry& CallIndex::get(std::string_view uuid) {
  Bytes bytes;
  if (to_bytes(uuid, bytes)) return by_bytes_[bytes];
  return by_text_[std::string(uuid)];
}

void CallIndex::erase(std::string_view uuid) {
  Bytes bytes;
  if (to_bytes(uuid, bytes)) {
    by_bytes_.erase(bytes);
  } else {
    by_text_.erase(std::string(uuid));
  }
}

std::string CallIndex::pack(const AnsweredCall& call) {
  std::string out;
  // The flag tells a missing name from an empty one.
  out.push_back(call.name ? 'n' : '-');
  if (call.name) put_text(out, *call.name);
  put_text(out, call.summary);
  // No count is written: unpack reads summaries until the string ends, so they must stay last.
  for (const std::string& summary : call.unnamed_summaries) put_text(out, summary);
  return out;
}

AnsweredCall CallIndex::unpack(std::string_view packed) {
  AnsweredCall call;
  const bool named = packed.front() == 'n';
  packed.remove_prefix(1);
  if (named) call.name = take_text(packed);
  call.summary = take_text(packed);
  while (!packed.empty()) call.unnamed_summaries.push_back(take_text(packed));
  return call;
}

}  // namespace ormelk::parser
