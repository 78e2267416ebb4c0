// The DNS message format as multicast DNS uses it (RFC 1035, RFC 6762): a
// reader that takes any datagram apart without reading past its end, and a
// writer that builds answers within a size limit, with name compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ormelk::mdns::wire {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// The top bit of a question's class asks for a unicast answer; of a
// record's class it marks the record as flushing others of its name.
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels, without the final empty one. Labels are
// bytes; names compare without regard to ASCII case.
using Name = std::vector<std::string>;

// Splits "a.b.local." at its dots (the final dot optional).
Name name_from_text(std::string_view dotted);
// The dotted form, with a final dot.
std::string name_text(const Name& name);
bool same_name(const Name& a, const Name& b);
// The uncompressed wire form with ASCII letters lower-cased: the form in
// which names are compared and ordered.
std::string canonical_name(const Name& name);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit
  bool unicast_response = false;
};

// A record as read. For PTR and SRV the names inside the data are expanded
// to their canonical form, so equal records have equal `rdata`.
struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  std::string rdata;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Reads one datagram; nullopt when it is not a well-formed DNS message.
// Every read is bounded by the datagram, a name by 255 bytes and labels of
// at most 63, and compression pointers must point backwards (so no loop).
// The names of one datagram have at most four labels per byte of it, so
// pointers cannot make it cost much more to read than its size.
std::optional<Message> parse(std::span<const std::uint8_t> packet);

// A record as written: the data of a PTR or SRV record holds a name the
// writer may compress, so it is kept apart from the plain bytes.
struct OutRecord {
  Name name;
  std::uint16_t type = 0;
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Name target;             // PTR, SRV
  std::uint16_t port = 0;  // SRV
  std::string data;        // TXT, A, AAAA: the record data itself

  // The data as parse() gives it for the same record.
  std::string canonical_rdata() const;
};

// Builds one message of at most `limit` bytes. Each add either fits whole
// or leaves the message as it was and returns false.
class Writer {
 public:
  Writer(std::size_t limit, std::uint16_t id, std::uint16_t flags);

  bool add_question(const Name& name, std::uint16_t type, std::uint16_t klass);
  enum class Section { answer, authority, additional };
  bool add_record(Section section, const OutRecord& record);

  std::uint16_t count(Section section) const;
  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void put16(std::uint16_t value);
  void put32(std::uint32_t value);
  void put_name(const Name& name);
  void set_count(std::size_t offset, std::uint16_t value);
  bool fits_or_undo(std::size_t mark, std::size_t names_mark);

  std::size_t limit_;
  std::vector<std::uint8_t> bytes_;
  // Names already written (canonical suffix form) and where, for pointers.
  std::vector<std::pair<std::string, std::uint16_t>> names_;
  std::uint16_t counts_[4] = {0, 0, 0, 0};
};

}  // namespace ormelk::mdns::wire
