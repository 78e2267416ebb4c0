/*
 * Translates between DNS datagrams and in-memory messages, in both directions. Reading runs a
 * single cursor from the header through the questions and the three record sections, and the first
 * malformed entry discards the whole message. Writing appends to one buffer, remembers where names
 * were put so later ones can point back to them, and rolls back an entry that does not fit. Both
 * directions share the canonical name form: the writer finds repeated names by it, and record data
 * from either side can be compared bytewise. Entries go out in call order while the header holds
 * just counts, so callers must add questions first, then answers, authorities and additionals.
 */
#include "mdns/wire.hpp"

namespace ormelk::mdns::wire {

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxLabelBytes = 63;
// Compression lets a two-byte pointer stand for a name of up to 127
// labels, so a datagram could name far more than it holds. Its names may
// have at most this many labels per byte of it, all together: a dozen
// questions for 34-label reverse names of IPv6 addresses fit easily, and
// reading any datagram costs about as much per byte as a plain query.
constexpr std::size_t kMaxLabelsPerByte = 4;

// Folds ASCII letters alone, whatever the locale, so the bytes of UTF-8 labels pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length byte in front keeps label boundaries in the result: "ab","c" and "a","bc" give
// different strings.
void append_canonical_label(std::string& out, std::string_view label) {
  out.push_back(static_cast<char>(label.size()));
  for (char c : label) out.push_back(lower(c));
}

// The wire form of the name from label `from` on, ending in the zero byte: for a.b.local and 1 it
// is that of b.local. The writer looks up each such tail as a possible pointer target.
std::string canonical_suffix(const Name& name, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < name.size(); ++i) append_canonical_label(out, name[i]);
  out.push_back('\0');
  return out;
}

// A bounded cursor over the datagram.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet)
      : p_(packet), labels_left_(kMaxLabelsPerByte * packet.size()) {}

  std::size_t pos() const { return pos_; }
  // Big-endian. pos_ stays at or below the packet size, so the subtraction cannot wrap around; the
  // other bounds checks here rely on that too.
  bool u16(std::uint16_t& value) {
    if (p_.size() - pos_ < 2) return false;
    value = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& value) {
    std::uint16_t high = 0, low = 0;
    if (!u16(high) || !u16(low)) return false;
    value = (static_cast<std::uint32_t>(high) << 16) | low;
    return true;
  }
  bool skip(std::size_t count) {
    if (p_.size() - pos_ < count) return false;
    pos_ += count;
    return true;
  }

  // Reads the name that starts at the cursor and moves past it. The name
  // is walked twice, to count its labels and then to copy them, so that a
  // long name reached through a pointer costs one allocation.
  bool name(Name& out) {
    out.clear();
    std::size_t labels = 0, next = 0;
    if (!walk_name([&](std::size_t, std::size_t) { ++labels; }, next)) return false;
    // The budget is charged before anything is copied. A 50-byte datagram may name 200 labels in
    // all, and a name that would exceed what is left fails the parse.
    if (labels > labels_left_) return false;
    labels_left_ -= labels;
    out.reserve(labels);
    // The result needs no check, as the first walk accepted the same bytes. pos_ must stay put
    // until this walk is done, since both start from it.
    walk_name(
        [&](std::size_t at, std::size_t length) {
          out.emplace_back(reinterpret_cast<const char*>(p_.data() + at), length);
        },
        next);
    pos_ = next;
    return true;
  }

  bool question(Question& q) {
    std::uint16_t klass = 0;
    if (!name(q.name) || !u16(q.type) || !u16(klass)) return false;
    q.unicast_response = (klass & kClassTopBit) != 0;
    // A class of 0x8001 thus becomes class 1 with unicast_response set.
    q.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
    return true;
  }

  bool record(Record& r) {
    std::uint16_t klass = 0, length = 0;
    if (!name(r.name) || !u16(r.type) || !u16(klass) || !u32(r.ttl) || !u16(length)) return false;
    r.cache_flush = (klass & kClassTopBit) != 0;
    r.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
    // Checked before the data is touched, so the copies below stay inside the packet.
    if (p_.size() - pos_ < length) return false;
    std::size_t end = pos_ + length;
    r.rdata.clear();
    if (r.type == kTypePtr || r.type == kTypeSrv) {
      if (r.type == kTypeSrv) {
        // Priority, weight and port take six bytes, copied as they are; the target name follows.
        if (length < 6) return false;
        r.rdata.assign(reinterpret_cast<const char*>(p_.data() + pos_), 6);
        pos_ += 6;
      }
      Name target;
      // The name must end exactly where the record's length says. This also catches a name that
      // runs on into the next record.
      if (!name(target) || pos_ != end) return false;
      r.rdata += canonical_name(target);
    } else {
      r.rdata.assign(reinterpret_cast<const char*>(p_.data() + pos_), length);
      pos_ = end;
    }
    return true;
  }

 private:
  // Calls visit(offset, length) for each label of the name at the cursor
  // and sets `next` to where the name ends in the datagram. Each
  // compression pointer must point before where the previous part of the
  // name began, so the walk always ends.
  template <class Visit>
  bool walk_name(Visit visit, std::size_t& next) const {
    std::size_t cursor = pos_;
    std::size_t limit = pos_;
    // Starts at 1 for the closing zero byte, which counts towards the 255.
    std::size_t total = 1;
    bool jumped = false;
    while (true) {
      if (cursor >= p_.size()) return false;
      std::uint8_t length = p_[cursor];
      if (length == 0) {
        if (!jumped) next = cursor + 1;
        return true;
      }
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= p_.size()) return false;
        std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | p_[cursor + 1];
        // The limit drops with every jump, so targets strictly decrease. A pointer to the start of
        // its own name is refused as well.
        if (target >= limit) return false;
        // Only the first pointer decides where the name ends here. With the label "x" at offset 30
        // and a pointer at 32 to offset 18, the walk goes on at 18 but next is 34.
        if (!jumped) next = cursor + 2;
        jumped = true;
        limit = target;
        cursor = target;
        continue;
      }
      // The top bits 01 and 10 mark neither a plain label nor a pointer, so such a length byte is
      // rejected.
      if ((length & 0xC0) != 0 || length > kMaxLabelBytes) return false;
      if (p_.size() - cursor - 1 < length) return false;
      total += length + 1u;
      if (total > kMaxNameBytes) return false;
      visit(cursor + 1, length);
      cursor += 1u + length;
    }
  }

  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
  std::size_t labels_left_;
};

}  // namespace

// With a final dot the rest becomes empty and the loop ends, so no empty last label is added.
// Empty text gives the empty Name, which is the root.
Name name_from_text(std::string_view dotted) {
  Name name;
  while (!dotted.empty()) {
    std::size_t dot = dotted.find('.');
    name.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out.push_back('.');
  }
  return out.empty() ? "." : out;
}

// Gives the same answer as comparing canonical names, without building two strings.
bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
  }
  return true;
}

std::string canonical_name(const Name& name) { return canonical_suffix(name, 0); }

// Bytes left over after the last counted entry are ignored.
std::optional<Message> parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderBytes) return std::nullopt;
  Reader reader(packet);
  Message message;
  std::uint16_t counts[4] = {0, 0, 0, 0};
  if (!reader.u16(message.id) || !reader.u16(message.flags)) return std::nullopt;
  for (auto& count : counts) {
    if (!reader.u16(count)) return std::nullopt;
  }
  // Every entry takes at least five bytes, so the loops end with the
  // datagram whatever the counts say.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (!reader.question(q)) return std::nullopt;
    message.questions.push_back(std::move(q));
  }
  // In wire order, matching counts[1] to counts[3].
  std::vector<Record>* sections[3] = {&message.answers, &message.authorities, &message.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record r;
      if (!reader.record(r)) return std::nullopt;
      sections[s]->push_back(std::move(r));
    }
  }
  return message;
}

// Must stay in step with what add_record writes and Reader::record returns, or equal records would
// compare as different. Port 8080 becomes the bytes 0x1F 0x90 after four zero bytes.
std::string OutRecord::canonical_rdata() const {
  if (type == kTypePtr) return canonical_name(target);
  if (type == kTypeSrv) {
    std::string out(4, '\0');  // priority and weight 0
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return out + canonical_name(target);
  }
  return data;
}

Writer::Writer(std::size_t limit, std::uint16_t id, std::uint16_t flags) : limit_(limit) {
  put16(id);
  put16(flags);
  // The four counts start at zero and are patched as entries are added. The header's 12 bytes
  // count towards the limit.
  for (int i = 0; i < 4; ++i) put16(0);
}

void Writer::put16(std::uint16_t value) {
  bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Writer::put32(std::uint32_t value) {
  put16(static_cast<std::uint16_t>(value >> 16));
  put16(static_cast<std::uint16_t>(value & 0xFFFF));
}

void Writer::put_name(const Name& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::string suffix = canonical_suffix(name, i);
    for (const auto& [known, offset] : names_) {
      if (known == suffix) {
        put16(static_cast<std::uint16_t>(0xC000 | offset));
        return;
      }
    }
    // A pointer has 14 bits for the offset, so names further on are written but not remembered.
    if (bytes_.size() < 0x3FFF) names_.emplace_back(std::move(suffix), bytes_.size());
    const std::string& label = name[i];
    bytes_.push_back(static_cast<std::uint8_t>(label.size()));
    bytes_.insert(bytes_.end(), label.begin(), label.end());
  }
  bytes_.push_back(0);
}

void Writer::set_count(std::size_t offset, std::uint16_t value) {
  bytes_[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Entries are written first and measured afterwards, because compression makes their size hard to
// know in advance. The remembered names must be dropped with the bytes, or later pointers would
// lead to data that is gone.
bool Writer::fits_or_undo(std::size_t mark, std::size_t names_mark) {
  if (bytes_.size() <= limit_) return true;
  bytes_.resize(mark);
  names_.resize(names_mark);
  return false;
}

bool Writer::add_question(const Name& name, std::uint16_t type, std::uint16_t klass) {
  std::size_t mark = bytes_.size(), names_mark = names_.size();
  put_name(name);
  put16(type);
  put16(klass);
  if (!fits_or_undo(mark, names_mark)) return false;
  set_count(4, ++counts_[0]);
  return true;
}

bool Writer::add_record(Section section, const OutRecord& record) {
  std::size_t mark = bytes_.size(), names_mark = names_.size();
  put_name(record.name);
  put16(record.type);
  put16(static_cast<std::uint16_t>(kClassIn | (record.cache_flush ? kClassTopBit : 0)));
  put32(record.ttl);
  // The data length depends on how far the target compresses, so a zero holds its place until the
  // data is written.
  std::size_t length_at = bytes_.size();
  put16(0);
  if (record.type == kTypePtr) {
    put_name(record.target);
  } else if (record.type == kTypeSrv) {
    put16(0);
    put16(0);
    put16(record.port);
    put_name(record.target);
  } else {
    bytes_.insert(bytes_.end(), record.data.begin(), record.data.end());
  }
  std::size_t length = bytes_.size() - length_at - 2;
  // The length field has 16 bits; longer data is undone here even if the limit would allow it.
  if (length > 0xFFFF) {
    bytes_.resize(mark);
    names_.resize(names_mark);
    return false;
  }
  set_count(length_at, static_cast<std::uint16_t>(length));
  if (!fits_or_undo(mark, names_mark)) return false;
  int index = 1 + static_cast<int>(section);
  // Questions have index 0 and their count at offset 4, so answers are counted at 6, authorities
  // at 8 and additionals at 10. Counting after the size check keeps a refused record out of the
  // header.
  set_count(4 + 2 * static_cast<std::size_t>(index), ++counts_[index]);
  return true;
}

std::uint16_t Writer::count(Section section) const {
  return counts_[1 + static_cast<int>(section)];
}

}  // namespace ormelk::mdns::wire
