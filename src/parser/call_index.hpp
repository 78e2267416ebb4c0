// What the piecewise parse keeps of every record that may be a tool result's
// parent, by the record's uuid, in little memory: uuids of the usual form
// (36 lower-case hex digits and dashes) are keyed by their 16 bytes, and
// each call is kept packed into one string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "parser/claude_code_record.hpp"

namespace ormelk::parser {

class CallIndex {
 public:
  struct Entry {
    std::string packed;       // pack() of the call; empty without one
    bool has_call = false;    // the record holds a tool call
    bool referenced = false;  // a result has looked it up
  };

  // The entry of `uuid`, or nullptr.
  Entry* find(std::string_view uuid);
  // The entry of `uuid`, added empty when there is none.
  Entry& get(std::string_view uuid);
  void erase(std::string_view uuid);

  // One string per call; equal strings for equal calls only.
  static std::string pack(const AnsweredCall& call);
  static AnsweredCall unpack(std::string_view packed);

 private:
  using Bytes = std::array<std::uint8_t, 16>;
  struct BytesHash {
    std::size_t operator()(const Bytes& b) const noexcept;
  };
  // The 16 bytes of a uuid of the usual form; false for any other text.
  static bool to_bytes(std::string_view uuid, Bytes& out);

  std::unordered_map<Bytes, Entry, BytesHash> by_bytes_;
  std::unordered_map<std::string, Entry> by_text_;
};

}  // namespace ormelk::parser
