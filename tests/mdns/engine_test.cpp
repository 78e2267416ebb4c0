// The wire format's reader against malformed datagrams, and the engine's
// probing, renaming and tie-breaking, on a clock the test moves.
#include "mdns/engine.hpp"

#include <gtest/gtest.h>

#include <random>

#include "mdns/wire.hpp"

namespace ormelk::mdns {
namespace engine_test {

using namespace std::chrono_literals;
using wire::Name;

std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A header with the given counts, then `body`.
std::vector<std::uint8_t> packet(int qd, int an, std::vector<std::uint8_t> body, int flags = 0) {
  std::vector<std::uint8_t> out =
      bytes({0, 0, flags >> 8, flags & 0xFF, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, 0, 0, 0, 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(MdnsWire, MalformedDatagramsAreRefused) {
  std::vector<std::uint8_t> long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 1, 0, 1});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0})},
      {"65535 questions, none there", packet(65535, 0, {})},
      {"label of 64 bytes", packet(1, 0,
                                   [] {
                                     std::vector<std::uint8_t> b{64};
                                     b.insert(b.end(), 64, 'x');
                                     b.insert(b.end(), {0, 0, 1, 0, 1});
                                     return b;
                                   }())},
      {"label type 0x40", packet(1, 0, bytes({0x41, 'a', 0, 0, 1, 0, 1}))},
      {"pointer to itself", packet(1, 0, bytes({0xC0, 12, 0, 1, 0, 1}))},
      {"pointer forward", packet(1, 0, bytes({0xC0, 20, 0, 1, 0, 1, 0, 0, 0}))},
      {"pointer loop through a label", packet(2, 0,
                                              bytes({1, 'a', 0, 0, 1, 0, 1,  // a.
                                                     1, 'b', 0xC0, 19, 0, 1, 0, 1}))},
      {"name longer than 255 bytes", packet(1, 0, long_name)},
      {"name running off the end", packet(1, 0, bytes({5, 'a', 'b'}))},
      {"pointer cut in half", packet(1, 0, bytes({0xC0}))},
      {"rdlength past the end", packet(0, 1, bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}))},
      {"SRV shorter than its fixed part",
       packet(0, 1, bytes({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0}))},
      {"PTR name past its rdlength",
       packet(0, 1, bytes({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0}))},
  };
  for (const Case& c : cases) EXPECT_FALSE(wire::parse(c.datagram)) << c.what;

  // A name compressed through a pointer back to an earlier one is fine.
  auto good = wire::parse(packet(2, 0, bytes({1, 'a', 5, 'l', 'o',  'c', 'a', 'l', 0, 0, 1,
                                              0, 1,   1, 'b', 0xC0, 14,  0,   1,   0, 1})));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->questions.size(), 2u);
  EXPECT_EQ(wire::name_text(good->questions[1].name), "b.local.");
}

TEST(MdnsWire, WrittenRecordsReadBackWithCompressedNames) {
  wire::Writer writer(1400, 7, wire::kFlagResponse);
  Name full = wire::name_from_text("Desk._ormelk._tcp.local.");
  Name host = wire::name_from_text("BUILD7.local.");
  wire::OutRecord ptr{
      wire::name_from_text("_ormelk._tcp.local."), wire::kTypePtr, false, 4500, full, 0, {}};
  wire::OutRecord srv{full, wire::kTypeSrv, true, 120, host, 8080, {}};
  ASSERT_TRUE(writer.add_record(wire::Writer::Section::answer, ptr));
  ASSERT_TRUE(writer.add_record(wire::Writer::Section::additional, srv));
  auto message = wire::parse(writer.bytes());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 7);
  ASSERT_EQ(message->answers.size(), 1u);
  ASSERT_EQ(message->additionals.size(), 1u);
  EXPECT_EQ(message->answers[0].rdata, ptr.canonical_rdata());
  EXPECT_EQ(message->additionals[0].rdata, srv.canonical_rdata());
  EXPECT_TRUE(message->additionals[0].cache_flush);
  EXPECT_LT(writer.size(), 100u);  // names after the first are pointers

  wire::Writer small(40, 0, 0);
  EXPECT_FALSE(small.add_record(wire::Writer::Section::answer, srv));
  EXPECT_EQ(small.size(), 12u);  // the refused record left nothing behind
}

constexpr std::uint32_t kAddress = 0x0100000A;  // 10.0.0.1
constexpr std::uint32_t kNeighbour = 0x0200000A;

class MdnsEngine : public ::testing::Test {
 protected:
  ServiceDescription service(std::string instance = "Desk") {
    return describe_service("_ormelk._tcp.local.", std::move(instance), "BUILD7.local.", 8080,
                            {{"version", "0.3.0"}}, true);
  }

  // Moves the clock by `step` up to `until`, collecting what goes out.
  std::vector<wire::Message> run_for(Clock::duration until, Clock::duration step = 10ms) {
    std::vector<wire::Message> out;
    for (auto end = now + until; now < end; now += step) {
      engine.advance(now);
      for (const Datagram& d : engine.take_output()) {
        auto m = wire::parse(d.bytes);
        EXPECT_TRUE(m) << "the engine wrote a datagram it cannot read";
        if (m) out.push_back(*m);
      }
    }
    return out;
  }

  static bool is_probe_for(const wire::Message& m, const std::string& name) {
    return !m.is_response() && !m.questions.empty() &&
           wire::same_name(m.questions[0].name, wire::name_from_text(name));
  }

  void feed(const std::vector<std::uint8_t>& datagram, std::uint16_t port = 5353) {
    engine.input(datagram, kNeighbour, port, true, now);
  }

  Clock::time_point now = Clock::now();
  LinkEngine engine{"test0", LinkAddresses{{kAddress}, {}}, 1};
};

TEST_F(MdnsEngine, ThreeProbesThenAnnouncements) {
  engine.add_service(service(), now);
  std::vector<Clock::duration> probes;
  int announcements = 0;
  auto start = now;
  for (auto end = now + 5s; now < end; now += 10ms) {
    engine.advance(now);
    for (const Datagram& d : engine.take_output()) {
      auto m = wire::parse(d.bytes);
      ASSERT_TRUE(m);
      if (is_probe_for(*m, "Desk._ormelk._tcp.local.")) {
        EXPECT_EQ(announcements, 0) << "a probe after announcing";
        EXPECT_EQ(m->authorities.size(), 2u);  // SRV and TXT
        probes.push_back(now - start);
      } else if (m->is_response()) {
        ++announcements;
      }
    }
  }
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_GE(probes[1] - probes[0], 250ms);
  EXPECT_GE(probes[2] - probes[1], 250ms);
  EXPECT_EQ(announcements, 3);
  EXPECT_EQ(engine.next_due(), Clock::time_point::max());
}

TEST_F(MdnsEngine, LostProbesGiveNumberedNamesWithinOneLabel) {
  struct Case {
    std::string instance, second, third;
  };
  std::string long_name(60, 'x');
  std::string accented = std::string(58, 'y') + "\xc3\xa9";  // 60 bytes, ends in é
  for (const Case& c :
       {Case{"Desk", "Desk (2)", "Desk (3)"},
        Case{long_name, std::string(59, 'x') + " (2)", std::string(59, 'x') + " (3)"},
        Case{accented, std::string(58, 'y') + " (2)", std::string(58, 'y') + " (3)"}}) {
    LinkEngine e("test0", LinkAddresses{{kAddress}, {}}, 2);
    auto description = service(c.instance);
    e.add_service(description, now);
    for (const std::string& next : {c.second, c.third}) {
      std::string taken = *e.name_in_use(description.full_name());
      wire::Writer claim(1400, 0, wire::kFlagResponse);
      claim.add_record(wire::Writer::Section::answer, {wire::name_from_text(taken),
                                                       wire::kTypeSrv,
                                                       true,
                                                       120,
                                                       wire::name_from_text("other.local."),
                                                       1,
                                                       {}});
      e.input(claim.bytes(), kNeighbour, 5353, true, now);
      EXPECT_EQ(*e.name_in_use(description.full_name()), next + "._ormelk._tcp.local.");
      EXPECT_LE(next.size(), 63u);
    }
  }
}

TEST_F(MdnsEngine, SimultaneousProbeWithGreaterDataWins) {
  struct Case {
    std::uint16_t their_port;  // SRV data compared: port 8080 is ours
    bool we_wait;
  };
  for (const Case& c : {Case{9999, true}, Case{80, false}, Case{8080, false}}) {
    LinkEngine e("test0", LinkAddresses{{kAddress}, {}}, 3);
    e.add_service(service(), now);
    e.advance(now + 300ms);  // the first probe has gone
    e.take_output();
    wire::Writer probe(1400, 0, 0);
    Name full = wire::name_from_text("Desk._ormelk._tcp.local.");
    probe.add_question(full, wire::kTypeAny, wire::kClassIn);
    probe.add_record(
        wire::Writer::Section::authority,
        {full, wire::kTypeSrv, true, 120, wire::name_from_text("BUILD7.local."), c.their_port, {}});
    probe.add_record(wire::Writer::Section::authority,
                     {full, wire::kTypeTxt, true, 4500, {}, 0, encode_txt({{"version", "0.3.0"}})});
    e.input(probe.bytes(), kNeighbour, 5353, true, now + 300ms);
    EXPECT_EQ(e.next_due() >= now + 1300ms, c.we_wait) << c.their_port;
  }
}

TEST_F(MdnsEngine, ManyConflictsSlowTheProbes) {
  auto description = service();
  engine.add_service(description, now);
  for (int i = 0; i < 16; ++i) {
    wire::Writer claim(1400, 0, wire::kFlagResponse);
    claim.add_record(wire::Writer::Section::answer,
                     {wire::name_from_text(*engine.name_in_use(description.full_name())),
                      wire::kTypeSrv,
                      true,
                      120,
                      wire::name_from_text("other.local."),
                      1,
                      {}});
    feed(claim.bytes());
  }
  EXPECT_GE(engine.next_due(), now + 5s);
}

TEST_F(MdnsEngine, RandomAndMutatedDatagramsAreHarmless) {
  engine.add_service(service(), now);
  run_for(5s);
  std::mt19937 random(42);
  wire::Writer base(1400, 0, wire::kFlagResponse);
  base.add_question(wire::name_from_text("Desk._ormelk._tcp.local."), wire::kTypeAny, 1);
  base.add_record(wire::Writer::Section::answer, {wire::name_from_text("_ormelk._tcp.local."),
                                                  wire::kTypePtr,
                                                  false,
                                                  4500,
                                                  wire::name_from_text("Desk._ormelk._tcp.local."),
                                                  0,
                                                  {}});
  const std::vector<std::uint8_t> seed = base.bytes();
  for (int i = 0; i < 50000; ++i) {
    std::vector<std::uint8_t> d;
    if (i % 2 == 0) {
      d.resize(random() % 600);
      for (auto& b : d) b = static_cast<std::uint8_t>(random());
    } else {
      d = seed;
      for (int flips = 1 + random() % 4; flips > 0; --flips) {
        d[random() % d.size()] = static_cast<std::uint8_t>(random());
      }
      if (random() % 3 == 0) d.resize(random() % d.size());
    }
    feed(d, random() % 2 ? 5353 : 40000);
    now += 1ms;
    engine.advance(now);
    engine.take_output();
  }
  // Still answering (under whatever name the mutations left it).
  wire::Writer q(1400, 9, 0);
  q.add_question(wire::name_from_text(*engine.name_in_use("Desk._ormelk._tcp.local.")),
                 wire::kTypeSrv, 1);
  run_for(10s, 100ms);
  feed(q.bytes(), 40000);
  auto out = engine.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto answer = wire::parse(out[0].bytes);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 9);
}

}  // namespace engine_test
}  // namespace ormelk::mdns
