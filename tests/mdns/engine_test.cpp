// The wire format's reader against malformed datagrams, and the engine's
// probing, renaming, tie-breaking, claims and address changes, on a clock
// the test moves.
#include "mdns/engine.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

#include "mdns/wire.hpp"
#include "support/stderr_tap.hpp"

namespace ormelk::mdns {
namespace engine_test {

using namespace std::chrono_literals;
using wire::Name;

// Takes ints so that literals such as 0xC0 and shifted counts can be listed without narrowing
// errors; the cast keeps the low eight bits of each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A header with the given counts, then `body`.
std::vector<std::uint8_t> packet(int qd, int an, std::vector<std::uint8_t> body, int flags = 0) {
  // The header is 12 bytes: id 0, flags, the two counts, and zero for the authority and additional
  // counts. The body therefore starts at offset 12, which the compression pointers written into
  // the test bodies count on. The counts aren't checked against the body, so a case can promise
  // records it doesn't hold.
  std::vector<std::uint8_t> out =
      bytes({0, 0, flags >> 8, flags & 0xFF, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, 0, 0, 0, 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(MdnsWire, MalformedDatagramsAreRefused) {
  // Five labels of 63 bytes take 5 * 64 + 1 = 321 bytes with the final zero. Each label is legal
  // and the type and class follow, so the total length is the one thing left to refuse.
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
  // Each entry has one defect and is otherwise complete. Pointer offsets count from the start of
  // the datagram: 12 is the pointer's own place, and 20 is the last zero byte of its body, a valid
  // root name that is wrong only for lying ahead. In the loop case the first question fills
  // offsets 12 to 18, so 19 is the start of the very name that holds the pointer. The PTR case has
  // its whole name in the datagram, but its rdlength of 2 ends inside it.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0})},
      {"65535 questions, none there", packet(65535, 0, {})},
      {"label of 64 bytes", packet(1, 0,
                                   [] {
                                     // All 64 bytes, the terminator, type and class are present,
                                     // so the refusal can't come from running out of data. As a
                                     // length byte 64 is 0x40, one past the 63 that the low six
                                     // bits can express.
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
  // The first name has "a" at offsets 12 and 13 and "local" from 14, so the pointer to 14 adds
  // just that tail to "b".
  EXPECT_EQ(wire::name_text(good->questions[1].name), "b.local.");
}

TEST(MdnsWire, WrittenRecordsReadBackWithCompressedNames) {
  wire::Writer writer(1400, 7, wire::kFlagResponse);
  Name full = wire::name_from_text("Desk._ormelk._tcp.local.");
  Name host = wire::name_from_text("BUILD7.local.");
  // In the order of the fields: name, type, cache-flush bit, TTL, target name, port, raw data. The
  // PTR goes without the flush bit because several hosts may hold records under the service type;
  // the SRV has one owner and sets it.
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
  // The parsed rdata is compared in canonical form, with names written out in full. Rdata copied
  // straight from the packet could hold pointers, which mean nothing outside it.
  EXPECT_EQ(message->answers[0].rdata, ptr.canonical_rdata());
  EXPECT_EQ(message->additionals[0].rdata, srv.canonical_rdata());
  EXPECT_TRUE(message->additionals[0].cache_flush);
  // Written out in full, the message would take 12 bytes of header, 55 for the PTR record and 55
  // for the SRV record, 122 in all, so the bound fails if compression stops working.
  EXPECT_LT(writer.size(), 100u);  // names after the first are pointers

  // The SRV record needs about 55 bytes after the 12 of the header, so it can't fit in 40. A
  // writer that refuses a record has to roll back to its previous size, or the packet would end in
  // half a record.
  wire::Writer small(40, 0, 0);
  EXPECT_FALSE(small.add_record(wire::Writer::Section::answer, srv));
  EXPECT_EQ(small.size(), 12u);  // the refused record left nothing behind
}

// Addresses are kept in network byte order. On a little-endian machine this value lies in memory
// as 0A 00 00 01, the bytes an A record carries.
constexpr std::uint32_t kAddress = 0x0100000A;  // 10.0.0.1
constexpr std::uint32_t kNeighbour = 0x0200000A;

// Each test gets a new engine and its own `now`. The engine's calls are handed the time, so
// seconds of protocol time pass without sleeping, but a test has to move `now` itself and call
// advance() before timed work happens.
class MdnsEngine : public ::testing::Test {
 protected:
  ServiceDescription service(std::string instance = "Desk") {
    return describe_service("_ormelk._tcp.local.", std::move(instance), "BUILD7.local.", 8080,
                            {{"version", "0.3.0"}}, true);
  }

  // Moves the clock by `step` up to `until`, collecting what goes out.
  std::vector<wire::Message> run_for(Clock::duration until, Clock::duration step = 10ms) {
    std::vector<wire::Message> out;
    // The end is left out: after run_for(300ms) the last advance() was at 290 ms, while `now`
    // stands at 300 ms. The first turn runs at the present `now`, so it also collects output that
    // was queued before the call.
    for (auto end = now + until; now < end; now += step) {
      engine.advance(now);
      for (const Datagram& d : engine.take_output()) {
        auto m = wire::parse(d.bytes);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(m) << "the engine wrote a datagram it cannot read";
        if (m) out.push_back(*m);
      }
    }
    return out;
  }

  // Looks at the first question alone, so it relies on the service's name being asked before the
  // host's.
  static bool is_probe_for(const wire::Message& m, const std::string& name) {
    return !m.is_response() && !m.questions.empty() &&
           wire::same_name(m.questions[0].name, wire::name_from_text(name));
  }

  // Port 5353 stands for an mDNS peer; any other source port makes a query a legacy one, to be
  // answered directly to its sender.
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
  // Steps the clock itself instead of using run_for(), because it needs the time at which each
  // probe left.
  for (auto end = now + 5s; now < end; now += 10ms) {
    engine.advance(now);
    for (const Datagram& d : engine.take_output()) {
      auto m = wire::parse(d.bytes);
      ASSERT_TRUE(m);
      if (is_probe_for(*m, "Desk._ormelk._tcp.local.")) {
        EXPECT_EQ(announcements, 0) << "a probe after announcing";
        EXPECT_EQ(m->authorities.size(), 3u);  // SRV, TXT and the host's A
        ASSERT_EQ(m->questions.size(), 2u);    // the service's name and the host's
        EXPECT_EQ(wire::name_text(m->questions[1].name), "BUILD7.local.");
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
  // With the announcements done nothing is scheduled, so an idle engine gives its caller no reason
  // to wake up.
  EXPECT_EQ(engine.next_due(), Clock::time_point::max());
}

TEST_F(MdnsEngine, LostProbesGiveNumberedNamesWithinOneLabel) {
  struct Case {
    std::string instance, second, third;
  };
  std::string long_name(60, 'x');
  // The suffix " (2)" takes 4 bytes and a label holds 63, so 59 are left for the name. Cutting
  // here at 59 would keep the first byte of é without its second and leave invalid UTF-8, so the
  // cut falls back to 58. The plain name of 60 x's loses just one byte.
  std::string accented = std::string(58, 'y') + "\xc3\xa9";  // 60 bytes, ends in é
  for (const Case& c :
       {Case{"Desk", "Desk (2)", "Desk (3)"},
        Case{long_name, std::string(59, 'x') + " (2)", std::string(59, 'x') + " (3)"},
        Case{accented, std::string(58, 'y') + " (2)", std::string(58, 'y') + " (3)"}}) {
    LinkEngine e("test0", LinkAddresses{{kAddress}, {}}, 2);
    auto description = service(c.instance);
    e.add_service(description, now);
    // The second round checks that the number is replaced: "Desk (2)" becomes "Desk (3)", not
    // "Desk (2) (3)", and a shortened name isn't shortened again.
    for (const std::string& next : {c.second, c.third}) {
      now += 300ms;  // a probe for the name has gone out
      e.advance(now);
      // The lookup key stays the name the service was registered with, even after renames; the
      // result is the name now in use. The claim has to carry the latter, or it would contest a
      // name already given up.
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
  // The records differ in the port alone, compared as big-endian bytes: 8080 is 1F 90, 9999 is 27
  // 0F and 80 is 00 50. So 9999 beats ours and 80 loses, while 8080 gives identical data, which is
  // no conflict and must not make us wait.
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
    // The TXT record equals ours on purpose. mDNS compares the two sets in order of type, and TXT
    // (16) comes before SRV (33). Without it their SRV would be set against our TXT and win on
    // type, whatever its port.
    probe.add_record(wire::Writer::Section::authority,
                     {full, wire::kTypeTxt, true, 4500, {}, 0, encode_txt({{"version", "0.3.0"}})});
    e.input(probe.bytes(), kNeighbour, 5353, true, now + 300ms);
    // The loser waits one second from the moment of the other probe, 300 ms + 1000 ms. Otherwise
    // the next probe stays due well before that.
    EXPECT_EQ(e.next_due() >= now + 1300ms, c.we_wait) << c.their_port;
  }
}

TEST_F(MdnsEngine, ManyConflictsSlowTheProbes) {
  auto description = service();
  engine.add_service(description, now);
  // Sixteen conflicts 300 ms apart take 4.8 s, inside the ten-second window in which mDNS tells a
  // host to slow down after fifteen of them. Each round claims the current name, since a claim on
  // an earlier one would no longer conflict.
  for (int i = 0; i < 16; ++i) {
    run_for(300ms);  // a probe for the name has gone out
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

// What another host sends: a response with `records` in its answers.
std::vector<std::uint8_t> response(const std::vector<wire::OutRecord>& records) {
  // The result of add_record() is not looked at, so a record that doesn't fit would be missing
  // without notice. The limit of 9000 leaves room for the sixty SRV records of the flood, which
  // would not fit in 1400 even when compressed.
  wire::Writer writer(9000, 0, wire::kFlagResponse | wire::kFlagAuthoritative);
  for (const auto& r : records) writer.add_record(wire::Writer::Section::answer, r);
  return writer.bytes();
}

// Both target and port differ from the service's own; a record with equal data would not count as
// a conflict.
wire::OutRecord other_srv(const std::string& name) {
  return {wire::name_from_text(name),          wire::kTypeSrv, true, 120,
          wire::name_from_text("evil.local."), 9999,           {}};
}
wire::OutRecord other_txt(const std::string& name) {
  return {wire::name_from_text(name), wire::kTypeTxt, true, 4500, {}, 0, encode_txt({{"a", "b"}})};
}
wire::OutRecord address_record(const std::string& host, std::uint16_t type, std::string data) {
  return {wire::name_from_text(host), type, true, 120, {}, 0, std::move(data)};
}
// Copies the four bytes as they lie in memory, which is right only for a value already in network
// order.
std::string ipv4_data(std::uint32_t address) {
  return std::string(reinterpret_cast<const char*>(&address), 4);
}

// Returns the first match or null. The pointer leads into `records` and is valid no longer than
// that vector.
const wire::Record* find_record(const std::vector<wire::Record>& records, const std::string& name,
                                std::uint16_t type) {
  for (const auto& r : records) {
    if (r.type == type && wire::same_name(r.name, wire::name_from_text(name))) return &r;
  }
  return nullptr;
}

constexpr char kDesk[] = "Desk._ormelk._tcp.local.";

// Everything logged so far, once the tap has read it all.
std::string logged(testing::StderrTap& tap) {
  constexpr char kMark[] = "-- end of log --\n";
  // The mark goes through the same descriptor as the log, so once the tap has seen it, everything
  // logged earlier has been read too. Without it a test that expects no line could pass just
  // because the line was still on its way. The terminating zero is not written.
  [[maybe_unused]] ssize_t n = ::write(2, kMark, sizeof(kMark) - 1);
  tap.wait_for(kMark);
  std::string text = tap.text();
  return text.substr(0, text.rfind(kMark));
}
constexpr std::uint32_t kOtherAddress = 0x6300000A;  // 10.0.0.99

// An unsolicited claim on one of the service's names, however many of its
// records it names, makes it probe again and announce the same records:
// nobody answered the probes, so the names stay.
TEST_F(MdnsEngine, ClaimsMakeTheServiceProbeNeverRename) {
  struct Case {
    const char* what;
    std::vector<wire::OutRecord> claim;
  };
  const std::vector<Case> cases = {
      {"SRV", {other_srv(kDesk)}},
      {"TXT", {other_txt(kDesk)}},
      {"SRV and TXT in one packet", {other_srv(kDesk), other_txt(kDesk)}},
      {"the host's A", {address_record("BUILD7.local.", wire::kTypeA, ipv4_data(kOtherAddress))}},
      {"SRV, TXT and A",
       {other_srv(kDesk), other_txt(kDesk),
        address_record("BUILD7.local.", wire::kTypeA, ipv4_data(kOtherAddress))}},
  };
  testing::StderrTap tap;
  engine.add_service(service(), now);
  // Long enough to finish probing and announcing, so that the claims below meet an established
  // service and not an open probe. The run after each claim brings the engine back to that state
  // for the next case.
  run_for(5s);
  for (const Case& c : cases) {
    feed(response(c.claim));
    bool probed = false, announced = false;
    for (const wire::Message& m : run_for(5s)) {
      if (is_probe_for(m, kDesk)) probed = true;
      // Responses sent before the new probe don't count: the announcement has to follow it.
      if (!m.is_response() || !probed) continue;
      const wire::Record* srv = find_record(m.answers, kDesk, wire::kTypeSrv);
      const wire::Record* a = find_record(m.answers, "BUILD7.local.", wire::kTypeA);
      // SRV and A must come in one message, both with the flush bit, and the address must be ours,
      // so that caches which took in the claim are corrected.
      announced = announced || (srv && srv->cache_flush && a && a->cache_flush &&
                                a->rdata == ipv4_data(kAddress));
    }
    EXPECT_TRUE(probed) << c.what;
    EXPECT_TRUE(announced) << c.what;
    EXPECT_EQ(*engine.name_in_use(kDesk), kDesk) << c.what;
    EXPECT_EQ(*engine.host_in_use(kDesk), "BUILD7.local.") << c.what;
  }
  std::string log = logged(tap);
  EXPECT_EQ(log.find("conflict"), std::string::npos) << log;
}

// Conflicting answers to a probe rename once per probe cycle however many
// records carry them, and the log says so once per rename.
TEST_F(MdnsEngine, ConflictsRenameOncePerProbeCycle) {
  // The flood claims "Desk" and every numbered name up to "Desk (60)". An engine that renamed for
  // each record would run through all of them on a single packet; the expected result is one step,
  // to "Desk (2)".
  std::vector<wire::OutRecord> sixty;
  for (int n = 1; n <= 60; ++n) {
    std::string instance = n == 1 ? "Desk" : "Desk (" + std::to_string(n) + ")";
    sixty.push_back(other_srv(instance + "._ormelk._tcp.local."));
  }
  auto flood = response(sixty);
  testing::StderrTap tap;
  engine.add_service(service(), now);
  run_for(300ms);  // the first probe has gone out
  feed(flood);
  EXPECT_EQ(*engine.name_in_use(kDesk), "Desk (2)._ormelk._tcp.local.");

  // Ten seconds of fifty such packets a second.
  int probe_cycles = 1, renames = 1;
  // Both counters start at 1 for the probe and the rename that have already happened.
  std::string name = *engine.name_in_use(kDesk);
  for (int i = 0; i < 500; ++i) {
    feed(flood);
    if (*engine.name_in_use(kDesk) != name) ++renames, name = *engine.name_in_use(kDesk);
    for (const wire::Message& m : run_for(20ms)) {
      // This counts probe packets, so one cycle can add more than one. The bound still holds,
      // because a rename needs at least one probe sent for the name being lost.
      if (is_probe_for(m, name)) ++probe_cycles;
    }
  }
  EXPECT_LE(renames, probe_cycles);
  std::string log = logged(tap);
  int lines = static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_EQ(lines, renames) << log.substr(0, 2000);
  EXPECT_LT(lines, 200);
}

// The host name is probed for with the service: an answer with another
// address moves it to the next label, logged once, and the SRV record
// follows; an equal address (a system responder of this machine) or a
// record of a type we do not publish is no conflict.
TEST_F(MdnsEngine, HostNameProbedAndMovedWhenAnotherHostHoldsIt) {
  testing::StderrTap tap;
  engine.add_service(service(), now);
  run_for(300ms);
  std::array<std::uint8_t, 16> v6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Neither record conflicts: the A record has our own address, and no AAAA is published for the
  // host to contradict.
  feed(response({address_record("BUILD7.local.", wire::kTypeA, ipv4_data(kAddress)),
                 address_record("BUILD7.local.", wire::kTypeAaaa,
                                std::string(reinterpret_cast<const char*>(v6.data()), 16))}));
  EXPECT_EQ(*engine.host_in_use(kDesk), "BUILD7.local.");
  feed(response({address_record("BUILD7.local.", wire::kTypeA, ipv4_data(kOtherAddress))}));
  EXPECT_EQ(*engine.host_in_use(kDesk), "BUILD7-2.local.");
  EXPECT_EQ(*engine.name_in_use(kDesk), kDesk);
  bool announced = false;
  for (const wire::Message& m : run_for(5s)) {
    if (!m.is_response()) continue;
    const wire::Record* srv = find_record(m.answers, kDesk, wire::kTypeSrv);
    const wire::Record* a = find_record(m.answers, "BUILD7-2.local.", wire::kTypeA);
    // The old host name was lost while still being probed for, so its address was never announced
    // and must appear in no response, not even as a goodbye.
    EXPECT_FALSE(find_record(m.answers, "BUILD7.local.", wire::kTypeA));
    announced =
        announced ||
        (srv && a && a->cache_flush &&
         srv->rdata ==
             wire::OutRecord{
                 {}, wire::kTypeSrv, false, 0, wire::name_from_text("BUILD7-2.local."), 8080, {}}
                 .canonical_rdata());
  }
  EXPECT_TRUE(announced);
  std::string log = logged(tap);
  EXPECT_NE(log.find("mDNS host name conflict on test0: BUILD7.local. is in use by another "
                     "host; now BUILD7-2.local."),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A changed address: a goodbye for the old one at once, then the new one
// announced with the cache-flush bit, and no probe (the names stay ours).
TEST_F(MdnsEngine, AddressChangeSaysGoodbyeAndAnnouncesWithoutProbing) {
  constexpr std::uint32_t kNew = 0x0500000A;  // 10.0.0.5
  engine.add_service(service(), now);
  run_for(5s);
  engine.set_addresses(LinkAddresses{{kNew}, {}}, now);
  // Taken with no advance() in between, so the goodbye must have been queued by set_addresses()
  // itself.
  auto goodbye = engine.take_output();
  ASSERT_EQ(goodbye.size(), 1u);
  auto m = wire::parse(goodbye[0].bytes);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].ttl, 0u);
  // A TTL of 0 withdraws this one record. The flush bit would tell caches to drop the other A
  // records of the name as well.
  EXPECT_FALSE(m->answers[0].cache_flush);
  EXPECT_EQ(m->answers[0].rdata, ipv4_data(kAddress));
  int announcements = 0;
  for (const wire::Message& out : run_for(5s)) {
    EXPECT_TRUE(out.is_response()) << "a probe after an address change";
    const wire::Record* a = find_record(out.answers, "BUILD7.local.", wire::kTypeA);
    if (!a) continue;
    ++announcements;
    EXPECT_EQ(a->rdata, ipv4_data(kNew));
    EXPECT_TRUE(a->cache_flush);
  }
  EXPECT_GE(announcements, 1);
}

// Records that went out are withdrawn whatever state the service is in:
// at removal while it probes again after a claim, and the old name's PTR
// at a rename.
TEST_F(MdnsEngine, AnnouncedRecordsAreWithdrawn) {
  // An empty `rdata` matches any data. For a PTR it has to be given, because the record's name is
  // the service type and the data alone tells which instance is withdrawn.
  auto goodbye_of = [](const std::vector<Datagram>& out, const std::string& name,
                       std::uint16_t type, const std::string& rdata) {
    for (const Datagram& d : out) {
      auto m = wire::parse(d.bytes);
      if (!m) continue;
      for (const auto& r : m->answers) {
        if (r.ttl == 0 && r.type == type && wire::same_name(r.name, wire::name_from_text(name)) &&
            (rdata.empty() || r.rdata == rdata)) {
          return true;
        }
      }
    }
    return false;
  };
  std::string desk_ptr = wire::canonical_name(wire::name_from_text(kDesk));
  {
    LinkEngine e("test0", LinkAddresses{{kAddress}, {}}, 4);
    e.add_service(service(), now);
    for (auto t = now; t < now + 5s; t += 10ms) e.advance(t);
    // Drops the probes and announcements so far, so what is taken after the removal comes from the
    // claim and the removal.
    e.take_output();
    e.input(response({other_srv(kDesk)}), kNeighbour, 5353, true, now + 5s);  // probing again
    e.remove_service(kDesk, now + 5s);
    auto out = e.take_output();
    EXPECT_TRUE(goodbye_of(out, kDesk, wire::kTypeSrv, {})) << "removed while probing again";
    EXPECT_TRUE(goodbye_of(out, "_ormelk._tcp.local.", wire::kTypePtr, desk_ptr));
  }
  {
    LinkEngine e("test0", LinkAddresses{{kAddress}, {}}, 5);
    e.add_service(service(), now);
    auto t = now;
    for (; t < now + 5s; t += 10ms) e.advance(t);
    // The same claim is sent twice with different effect: here it is unsolicited and starts new
    // probes, while after 400 ms it answers one of them and costs the service its name.
    e.input(response({other_srv(kDesk)}), kNeighbour, 5353, true, t);
    for (auto end = t + 400ms; t < end; t += 10ms) e.advance(t);  // a probe has gone
    e.take_output();
    e.input(response({other_srv(kDesk)}), kNeighbour, 5353, true, t);  // answered: renamed
    EXPECT_EQ(*e.name_in_use(kDesk), "Desk (2)._ormelk._tcp.local.");
    EXPECT_TRUE(goodbye_of(e.take_output(), "_ormelk._tcp.local.", wire::kTypePtr, desk_ptr))
        << "the old name's PTR stays in caches";
  }
}

TEST_F(MdnsEngine, RandomAndMutatedDatagramsAreHarmless) {
  engine.add_service(service(), now);
  run_for(5s);
  // A fixed seed gives the same datagrams on every run, so a failure can be repeated.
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
    // Even rounds feed pure noise of 0 to 599 bytes. Odd rounds overwrite one to four bytes of a
    // valid message and cut a third of them short, which gets further into the parser and the
    // engine than noise does.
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
    // The 50000 rounds cover 50 seconds of protocol time, so timers fire in between and the input
    // meets the engine in different states.
    now += 1ms;
    engine.advance(now);
    engine.take_output();
  }
  // Still answering (under whatever name the mutations left it).
  wire::Writer q(1400, 9, 0);
  q.add_question(wire::name_from_text(*engine.name_in_use("Desk._ormelk._tcp.local.")),
                 wire::kTypeSrv, 1);
  // Lets any probing set off by the mutations finish and empties the output, so that the single
  // datagram counted below is the answer to the query.
  run_for(10s, 100ms);
  feed(q.bytes(), 40000);
  auto out = engine.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto answer = wire::parse(out[0].bytes);
  ASSERT_TRUE(answer);
  // A query from a port other than 5353 is a legacy one, whose answer goes out without delay and
  // repeats the query's id so that a plain DNS resolver can match it.
  EXPECT_EQ(answer->id, 9);
}

}  // namespace engine_test
}  // namespace ormelk::mdns
