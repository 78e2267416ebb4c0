// How the engine answers queries, on a clock the test moves: the budget of
// unicast answers and what happens to a question it cannot serve, the rate
// at which a record is multicast for probes and other queries, direct
// unicast queries, and the work a costly datagram takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mdns/engine.hpp"
#include "mdns/wire.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime: calls the hooks on every allocation and free.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*,
                                                                           std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace ormelk::mdns {
namespace answering_test {

using namespace std::chrono_literals;
using wire::Name;

constexpr std::uint32_t kOwn = 0x0100000A;  // 10.0.0.1
constexpr std::uint32_t kQuerierA = 0x0200000A;
constexpr std::uint32_t kQuerierB = 0x0300000A;
constexpr std::uint16_t kMdns = 5353;
constexpr std::uint16_t kLegacyPort = 40000;
constexpr char kType[] = "_ormelk._tcp.local.";
constexpr char kFull[] = "Desk._ormelk._tcp.local.";

struct Ask {
  std::string name;
  std::uint16_t type;
  bool unicast_response = false;
};

std::vector<std::uint8_t> query(const std::vector<Ask>& questions, std::uint16_t id = 0,
                                const std::vector<wire::OutRecord>& known = {},
                                const std::vector<wire::OutRecord>& authority = {},
                                std::size_t limit = 9000) {
  wire::Writer writer(limit, id, 0);
  for (const Ask& q : questions) {
    writer.add_question(wire::name_from_text(q.name), q.type,
                        wire::kClassIn | (q.unicast_response ? wire::kClassTopBit : 0));
  }
  for (const auto& r : known) writer.add_record(wire::Writer::Section::answer, r);
  for (const auto& r : authority) writer.add_record(wire::Writer::Section::authority, r);
  return writer.bytes();
}

wire::OutRecord ptr_to(const std::string& instance) {
  return {wire::name_from_text(kType),
          wire::kTypePtr,
          false,
          4500,
          wire::name_from_text(instance + "." + kType),
          0,
          {}};
}

wire::OutRecord srv_of(const std::string& name, std::uint16_t port) {
  return {wire::name_from_text(name),           wire::kTypeSrv, true, 120,
          wire::name_from_text("other.local."), port,           {}};
}

// One datagram the engine sent, read back.
struct Sent {
  wire::Message message;
  std::uint32_t address;  // 0: the group
  std::uint16_t port;

  bool answers(const std::string& name, std::uint16_t type) const {
    for (const auto& r : message.answers) {
      if (r.type == type && wire::same_name(r.name, wire::name_from_text(name))) return true;
    }
    return false;
  }
};

class MdnsAnswering : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_service(
        describe_service(kType, "Desk", "BUILD7.local.", 8080, {{"version", "0.3.0"}}, true), now);
    run_for(5s);  // probed and announced
  }

  std::vector<Sent> take() {
    std::vector<Sent> out;
    for (const Datagram& d : engine.take_output()) {
      auto m = wire::parse(d.bytes);
      EXPECT_TRUE(m) << "the engine wrote a datagram it cannot read";
      if (m) out.push_back({*m, d.address, d.port});
    }
    return out;
  }

  // Moves the clock by `step` up to `until`, collecting what goes out.
  std::vector<Sent> run_for(Clock::duration until, Clock::duration step = 10ms) {
    std::vector<Sent> out;
    for (auto end = now + until; now < end; now += step) {
      engine.advance(now);
      for (Sent& s : take()) out.push_back(std::move(s));
    }
    return out;
  }

  // A datagram from `source`:`port`, sent to the group unless `direct`.
  std::vector<Sent> feed(const std::vector<std::uint8_t>& datagram, std::uint32_t source,
                         std::uint16_t port, bool direct = false) {
    engine.input(datagram, source, port, true, now, direct);
    return take();
  }

  Clock::time_point now = Clock::now();
  LinkEngine engine{"test0", LinkAddresses{{kOwn}, {}}, 1};
};

// A querier's flood spends its own budget of unicast answers, not
// everyone's: a querier is a host's mDNS stack (port 5353) or that host's
// legacy resolvers. A question the budget cannot serve by unicast is
// answered by multicast when it may be (it asked with the unicast-response
// bit), and dropped when only unicast reaches the asker (a legacy resolver).
TEST_F(MdnsAnswering, UnicastBudgetIsKeptPerQuerier) {
  struct Case {
    const char* what;
    std::uint16_t flood_port;  // of querier A
    std::uint32_t asker;
    std::uint16_t port;
    int answered_to;  // 1: by unicast to the asker, 0: by multicast, -1: not
  };
  const std::vector<Case> cases = {
      {"a QU question after the same stack's QU flood", kMdns, kQuerierA, kMdns, 0},
      {"a legacy question after the same host's legacy flood", kLegacyPort, kQuerierA,
       kLegacyPort + 1, -1},
      {"a host's QU question after a legacy flood from that host", kLegacyPort, kQuerierA, kMdns,
       1},
      {"another querier's QU question", kLegacyPort, kQuerierB, kMdns, 1},
      {"another querier's legacy question", kLegacyPort, kQuerierB, kLegacyPort, 1},
  };
  for (const Case& c : cases) {
    bool flood_legacy = c.flood_port != kMdns;
    for (int i = 0; i < 300; ++i) {
      feed(query({{kType, wire::kTypePtr, !flood_legacy}}, 7), kQuerierA, c.flood_port);
    }
    bool legacy = c.port != kMdns;
    auto sent = feed(query({{kType, wire::kTypePtr, !legacy}}, 9), c.asker, c.port);
    auto later = run_for(1500ms);
    sent.insert(sent.end(), later.begin(), later.end());
    int to = -1;
    for (const Sent& s : sent) {
      if (!s.answers(kType, wire::kTypePtr)) continue;
      EXPECT_EQ(to, -1) << c.what << ": answered twice";
      to = s.address == 0 ? 0 : 1;
      if (s.address != 0) {
        EXPECT_EQ(s.address, c.asker) << c.what;
        EXPECT_EQ(s.port, c.port) << c.what;
      }
    }
    EXPECT_EQ(to, c.answered_to) << c.what;
    run_for(3s);  // every budget filled again
  }
}

// Queries from ever new addresses get no more unicast answers than the
// link's whole budget, and a QU question after them is still answered.
TEST_F(MdnsAnswering, ManyQueriersShareABoundedBudget) {
  int unicast = 0;
  for (std::uint32_t n = 0; n < 2000; ++n) {
    std::uint32_t source = 0x0000000A | ((n + 16) << 16);  // 10.x.y.0
    for (const Sent& s : feed(query({{kType, wire::kTypePtr}}, 1), source, kLegacyPort)) {
      if (s.address != 0) ++unicast;
    }
  }
  EXPECT_GT(unicast, 0);
  EXPECT_LE(unicast, 200);
  auto sent = feed(query({{kType, wire::kTypePtr, true}}), kQuerierA, kMdns);
  auto later = run_for(200ms);
  sent.insert(sent.end(), later.begin(), later.end());
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                          [](const Sent& s) { return s.answers(kType, wire::kTypePtr); }));
}

// A record may be multicast every quarter second only to defend a unique
// name of ours against a probe for it; other queries, also ones that carry
// records in their authority section, get it at most once a second.
TEST_F(MdnsAnswering, ProbeDefenceRateOnlyForProbesOfOurNames) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    int at_least, at_most;  // SRV answers in five seconds
  };
  wire::OutRecord unrelated{wire::name_from_text("other.local."), wire::kTypeA, true, 120, {}, 0,
                            std::string("\x0a\x00\x00\x09", 4)};
  const std::string other = std::string("Other.") + kType;
  const std::vector<Case> cases = {
      {"a query with unrelated authority records",
       query({{kFull, wire::kTypeSrv}}, 0, {}, {unrelated}), 1, 6},
      {"a probe for another name that also asks for ours",
       query({{other, wire::kTypeAny}, {kFull, wire::kTypeSrv}}, 0, {}, {srv_of(other, 1)}), 1, 6},
      {"a plain query", query({{kFull, wire::kTypeSrv}}), 1, 6},
      {"a probe for our name", query({{kFull, wire::kTypeAny}}, 0, {}, {srv_of(kFull, 1)}), 15, 21},
  };
  for (const Case& c : cases) {
    run_for(2s);
    int answers = 0;
    for (auto end = now + 5s; now < end; now += 10ms) {
      auto sent = feed(c.datagram, kQuerierA, kMdns);
      engine.advance(now);
      auto more = take();
      sent.insert(sent.end(), more.begin(), more.end());
      for (const Sent& s : sent) {
        if (s.address == 0 && s.answers(kFull, wire::kTypeSrv)) ++answers;
      }
    }
    EXPECT_GE(answers, c.at_least) << c.what;
    EXPECT_LE(answers, c.at_most) << c.what;
  }
}

constexpr std::uint32_t kClaimed = 0x6300000A;  // 10.0.0.99
constexpr char kHostName[] = "BUILD7.local.";

// What another host multicasts: `records` in the answer section.
std::vector<std::uint8_t> response(const std::vector<wire::OutRecord>& records) {
  wire::Writer writer(9000, 0, wire::kFlagResponse | wire::kFlagAuthoritative);
  for (const auto& r : records) writer.add_record(wire::Writer::Section::answer, r);
  return writer.bytes();
}

wire::OutRecord host_a(std::uint32_t address) {
  return {wire::name_from_text(kHostName),
          wire::kTypeA,
          true,
          120,
          {},
          0,
          std::string(reinterpret_cast<const char*>(&address), 4)};
}

// The data of the record `name`/`type` a multicast datagram carries with
// the cache-flush bit, or nullopt.
std::optional<std::string> flushed(const Sent& s, const std::string& name, std::uint16_t type) {
  if (s.address != 0 || !s.message.is_response()) return std::nullopt;
  for (const auto& r : s.message.answers) {
    if (r.type == type && r.cache_flush && r.ttl > 0 &&
        wire::same_name(r.name, wire::name_from_text(name))) {
      return r.rdata;
    }
  }
  return std::nullopt;
}

// A claim on a record the service has won (another host's record of one of
// its names with other data) is answered at once by the service's own
// record with the cache-flush bit, so the claimant and every peer hear it,
// and the record goes out again more than a second later, when peers drop
// a claimant's record they have held for over a second. A burst of claims
// is answered four times a second at most, and renames nothing.
TEST_F(MdnsAnswering, ClaimOnAWonRecordAnsweredAtOnceAndAgainAfterASecond) {
  struct Case {
    const char* what;
    wire::OutRecord claim;
    std::string name;
    std::uint16_t type;
    std::string own;  // the service's data for that record
  };
  const std::vector<Case> cases = {
      {"the host's A", host_a(kClaimed), kHostName, wire::kTypeA, host_a(kOwn).canonical_rdata()},
      {"the SRV", srv_of(kFull, 9999), kFull, wire::kTypeSrv,
       wire::OutRecord{{}, wire::kTypeSrv, true, 120, wire::name_from_text(kHostName), 8080, {}}
           .canonical_rdata()},
  };
  for (const Case& c : cases) {
    run_for(5s);  // what an earlier claim set going is over
    auto claimed_at = now;
    feed(response({c.claim}), kQuerierA, kMdns);
    engine.advance(now);
    auto at_once = take();
    EXPECT_TRUE(std::any_of(at_once.begin(), at_once.end(),
                            [&](const Sent& s) { return flushed(s, c.name, c.type) == c.own; }))
        << c.what << ": not answered at once";
    std::optional<Clock::duration> again;
    for (auto end = now + 3s; now < end && !again; now += 10ms) {
      engine.advance(now);
      for (const Sent& s : take()) {
        if (!again && flushed(s, c.name, c.type) == c.own) again = now - claimed_at;
      }
    }
    ASSERT_TRUE(again) << c.what << ": not sent again";
    EXPECT_GT(*again, 1s) << c.what;
  }

  run_for(5s);
  int answers = 0;
  for (auto end = now + 240ms; now < end; now += 10ms) {  // before the service probes
    feed(response({host_a(kClaimed)}), kQuerierA, kMdns);
    engine.advance(now);
    for (const Sent& s : take()) answers += flushed(s, kHostName, wire::kTypeA) ? 1 : 0;
  }
  EXPECT_EQ(answers, 1) << "24 claims within a quarter second";
  run_for(5s);
  EXPECT_EQ(*engine.name_in_use(kFull), kFull);
  EXPECT_EQ(*engine.host_in_use(kFull), kHostName);
}

// While the service probes again after a claim, for names it has won, it
// goes on answering: a one-shot resolver's A query and a browser's PTR
// query each get their answer, until the records are announced again.
TEST_F(MdnsAnswering, QueriesAnsweredWhileProbingAgainAfterAClaim) {
  feed(response({host_a(kClaimed)}), kQuerierA, kMdns);
  int asked = 0, answered = 0;
  bool probed = false, browsed = false, announced = false;
  for (std::uint16_t id = 1; id < 100 && !announced; ++id) {
    ++asked;
    for (const Sent& s : feed(query({{kHostName, wire::kTypeA}}, id), kQuerierB, kLegacyPort)) {
      if (s.address == kQuerierB && s.message.id == id && s.answers(kHostName, wire::kTypeA)) {
        ++answered;
      }
    }
    if (probed && !browsed) feed(query({{kType, wire::kTypePtr}}), kQuerierA, kMdns);
    for (const Sent& s : run_for(100ms)) {
      if (!s.message.is_response()) probed = true;
      if (probed && s.address == 0 && s.answers(kType, wire::kTypePtr)) {
        browsed = browsed || !s.answers(kFull, wire::kTypeSrv);  // an answer, no announcement
        announced = announced || s.answers(kFull, wire::kTypeSrv);
      }
    }
  }
  EXPECT_TRUE(probed) << "the claim did not make the service probe again";
  EXPECT_TRUE(announced) << "the records were not announced again";
  EXPECT_TRUE(browsed) << "the browser's query went unanswered while probing";
  EXPECT_EQ(answered, asked) << "legacy A queries answered";
}

// A query sent to our own address from port 5353 is answered as a
// question with the unicast-response bit: to the asker when the record
// was multicast within a quarter of its lifetime, else by multicast. Such
// a query from outside our subnet is not answered at all.
TEST_F(MdnsAnswering, DirectUnicastQueryIsAnsweredAsQu) {
  struct Case {
    const char* what;
    Clock::duration after;
    bool on_subnet;
    int to;  // 1: unicast to the asker, 0: multicast, -1: no answer
  };
  const std::vector<Case> cases = {
      {"SRV multicast a moment ago", 0s, true, 1},
      {"SRV last multicast more than 30 s ago", 31s, true, 0},
      {"from outside the subnet", 0s, false, -1},
  };
  for (const Case& c : cases) {
    run_for(c.after, 100ms);
    engine.input(query({{kFull, wire::kTypeSrv}}), kQuerierA, kMdns, c.on_subnet, now, true);
    auto sent = take();
    auto later = run_for(200ms);
    sent.insert(sent.end(), later.begin(), later.end());
    int to = -1;
    for (const Sent& s : sent) {
      if (!s.answers(kFull, wire::kTypeSrv)) continue;
      EXPECT_EQ(to, -1) << c.what << ": answered twice";
      to = s.address == 0 ? 0 : 1;
      if (s.address != 0) {
        EXPECT_EQ(s.address, kQuerierA) << c.what;
        EXPECT_EQ(s.port, kMdns) << c.what;
        EXPECT_TRUE(s.message.questions.empty()) << c.what;
      }
    }
    EXPECT_EQ(to, c.to) << c.what;
  }
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<long> allocations{0};
void count_allocation(const volatile void*, std::size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignore_free(const volatile void*) {}
#endif

// The work a datagram costs grows with its size and no faster, whatever it
// repeats; allocations made while reading and answering it stand for that
// work (counted through the sanitizer's allocator hooks).
TEST_F(MdnsAnswering, WorkPerDatagramGrowsLinearlyWithItsSize) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts allocations through the sanitizer's hooks; the sanitized build runs it";
#else
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
  ASSERT_TRUE(installed);
  std::string long_text;  // as many labels as may be reached through a pointer
  for (int i = 0; i < 24; ++i) long_text += "a.";
  struct Shape {
    const char* what;
    std::function<std::vector<std::uint8_t>(int)> make;  // n entries
  };
  const std::vector<Shape> shapes = {
      {"repeated questions, known answers with ours last",
       [](int n) {
         std::vector<Ask> questions(static_cast<std::size_t>(n), Ask{kType, wire::kTypePtr});
         std::vector<wire::OutRecord> known;
         for (int i = 0; i < n / 3; ++i) known.push_back(ptr_to("o" + std::to_string(i)));
         known.push_back(ptr_to("Desk"));
         return query(questions, 0, known, {}, 65535);
       }},
      {"questions pointing at a long name",
       [&](int n) {
         return query(std::vector<Ask>(static_cast<std::size_t>(n), Ask{long_text, wire::kTypePtr}),
                      0, {}, {}, 65535);
       }},
  };
  for (const Shape& shape : shapes) {
    long counts[2] = {0, 0};
    std::size_t sizes[2] = {0, 0}, entries[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      auto datagram = shape.make(600 << i);
      auto parsed = wire::parse(datagram);
      ASSERT_TRUE(parsed) << shape.what;
      sizes[i] = datagram.size();
      entries[i] = parsed->questions.size() + parsed->answers.size();
      long before = allocations.load();
      engine.input(datagram, kQuerierA, kMdns, true, now);
      engine.advance(now);
      counts[i] = allocations.load() - before;
      engine.take_output();
      run_for(2s);
    }
    EXPECT_LT(counts[1], 3 * counts[0])
        << shape.what << ": " << counts[0] << " allocations for " << sizes[0] << " bytes, "
        << counts[1] << " for " << sizes[1];
    // Reading an entry takes at most a name, its data and a name in it.
    EXPECT_LE(counts[1] - counts[0], static_cast<long>(4 * (entries[1] - entries[0])))
        << shape.what << ": " << counts[1] - counts[0] << " allocations for "
        << entries[1] - entries[0] << " more entries";
  }
#endif
}

// Compression pointers let a datagram name far more labels than it holds:
// one whose names have more than four labels per byte is refused, while
// reverse names of IPv6 addresses (34 labels) asked a dozen at a time, and
// the same name asked over and over, are read.
TEST(MdnsWireLabels, NamesExpandedThroughPointersAreBounded) {
  auto labels = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "b.";
    return text;
  };
  struct Case {
    const char* what;
    std::string name;
    int questions;
    bool read;
  };
  const std::vector<Case> cases = {
      {"127 labels, 1,400 times", labels(127), 1400, false},
      {"127 labels, 20 times", labels(127), 20, false},
      {"127 labels once", labels(127), 1, true},
      {"34 labels, 12 times", labels(32) + "ip6.arpa.", 12, true},
      {"the service type, 1,400 times", kType, 1400, true},
  };
  for (const Case& c : cases) {
    auto datagram =
        query(std::vector<Ask>(static_cast<std::size_t>(c.questions), Ask{c.name, wire::kTypePtr}));
    auto message = wire::parse(datagram);
    EXPECT_EQ(message.has_value(), c.read) << c.what;
    if (message) {
      EXPECT_EQ(message->questions.size(), static_cast<std::size_t>(c.questions)) << c.what;
    }
  }
}

}  // namespace answering_test
}  // namespace ormelk::mdns
