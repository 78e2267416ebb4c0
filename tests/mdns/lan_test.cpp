// The real responder on a small network of its own (lan.hpp): a neighbour
// that queries it as browsers and one-shot resolvers do, one that claims its
// name, one that floods it with records, one that sits off the link, a real
// browser (python3-zeroconf) and a system responder (avahi-daemon) beside
// it. Waits are for the packet or line meant, each with a deadline; a check
// that nothing comes waits a bounded window and says so.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "lan.hpp"
#include "mdns/service.hpp"
#include "mdns/udp_responder.hpp"
#include "mdns/wire.hpp"
#include "support/process.hpp"
#include "support/stderr_tap.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime: the bytes of live heap blocks (freed blocks
// waiting in its quarantine not counted).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ormelk::mdns {
namespace lan_test {

using namespace std::chrono_literals;
using lan::Received;
using lan::Socket;
using lan::SocketOptions;
using wire::Name;

constexpr std::uint16_t kPort = 19420;
constexpr char kType[] = "_ormelk._tcp.local.";
constexpr char kInstance[] = "Ormelk-lan-3f2a9c1e";
constexpr char kHost[] = "lanhost.local.";
constexpr char kEnumeration[] = "_services._dns-sd._udp.local.";
constexpr char kPython[] = "/usr/bin/python3";

std::string full_name(const std::string& instance = kInstance) { return instance + "." + kType; }

struct Ask {
  std::string name;
  std::uint16_t type;
  bool unicast_response = false;
};

std::vector<std::uint8_t> query(const std::vector<Ask>& questions, std::uint16_t id = 0) {
  wire::Writer writer(1400, id, 0);
  for (const Ask& q : questions) {
    writer.add_question(wire::name_from_text(q.name), q.type,
                        wire::kClassIn | (q.unicast_response ? wire::kClassTopBit : 0));
  }
  return writer.bytes();
}

// A response as another host would multicast it.
std::vector<std::uint8_t> response(const std::vector<wire::OutRecord>& records) {
  wire::Writer writer(1400, 0, wire::kFlagResponse | wire::kFlagAuthoritative);
  for (const auto& r : records) writer.add_record(wire::Writer::Section::answer, r);
  return writer.bytes();
}

const wire::Record* find(const std::vector<wire::Record>& records, const std::string& name,
                         std::uint16_t type) {
  for (const auto& r : records) {
    if (r.type == type && wire::same_name(r.name, wire::name_from_text(name))) return &r;
  }
  return nullptr;
}

// A response of the service carrying `name`/`type` among its answers.
std::function<bool(const Received&)> answers(const std::string& name, std::uint16_t type) {
  return [=](const Received& r) {
    return r.source == lan::ipv4(lan::kServiceAddress) && r.message && r.message->is_response() &&
           find(r.message->answers, name, type) != nullptr;
  };
}

// True for a query of the service asking about `name` (a probe for it).
bool service_asks_about(const Received& r, const std::string& name) {
  if (!r.message || r.message->is_response() || r.source != lan::ipv4(lan::kServiceAddress)) {
    return false;
  }
  return std::any_of(
      r.message->questions.begin(), r.message->questions.end(),
      [&](const wire::Question& q) { return wire::same_name(q.name, wire::name_from_text(name)); });
}

// A forged SRV record for the service's name, pointing elsewhere.
wire::OutRecord evil_srv() {
  return {wire::name_from_text(full_name()),   wire::kTypeSrv, true, 120,
          wire::name_from_text("evil.local."), 9999,           {}};
}

// The SRV data the service announces for `port` on kHost.
std::string srv_rdata(std::uint16_t port) {
  return wire::OutRecord{{}, wire::kTypeSrv, false, 0, wire::name_from_text(kHost), port, {}}
      .canonical_rdata();
}

std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class MdnsLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan.skip_reason.empty()) GTEST_SKIP() << lan.skip_reason;
  }
  void TearDown() override {
    if (responder) responder->shutdown();
  }

  void start(const std::string& host = kHost) {
    responder = lan::in_namespace(lan.service_path(), [] { return start_udp_responder(); });
    std::vector<TxtProperty> txt{{"version", "0.3.0"}, {"projects", "0"}};
    responder->register_service(describe_service(kType, kInstance, host, kPort, txt, true));
  }

  // Waits for the service's announcement of its SRV record; gives the
  // number of further announcements to wait for as well.
  void wait_announced(const Socket& socket, int count = 1) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(socket.wait_for(answers(full_name(), wire::kTypeSrv), 15s))
          << "announcement " << i + 1 << " not seen";
    }
  }

  std::unique_ptr<testing::ChildProcess> python_in_neighbour(std::vector<std::string> args) {
    std::string script = std::string(ORMELK_SOURCE_DIR) + "/tests/support/mdns_browse.py";
    args.insert(args.begin(), {kPython, script});
    return std::make_unique<testing::ChildProcess>(
        lan::Lan::exec_in(lan.neighbour_name(), std::move(args)));
  }

  lan::Lan lan;
  std::shared_ptr<MdnsResponder> responder;
};

bool have_zeroconf() {
  return testing::run_process({kPython, "-c", "import zeroconf"}).status == 0;
}

// The browser's "added" line for `name`, once it has printed it.
std::optional<nlohmann::json> browsed(const testing::ChildProcess& browser,
                                      const std::string& name) {
  std::string out = browser.out();
  std::size_t start = 0;
  while (true) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (!line.is_discarded() && line.value("event", "") == "added" &&
        line.value("name", "") == name) {
      return line;
    }
    start = end + 1;
  }
}

template <class F>
bool eventually(F probe, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);  // polling a child's output
  }
  return probe();
}

// A browser that lists every service type (RFC 6763 section 9) is one more
// querier: after its query every record is still answered, and at the stop
// every record says goodbye.
TEST_F(MdnsLan, EveryQueryAnsweredAfterTypeEnumerationAndAllGoodbyesAtStop) {
  Socket socket = lan.neighbour_socket();
  start();
  wait_announced(socket);

  socket.send(query({{kEnumeration, wire::kTypePtr}}), lan::kGroup);
  auto listed = socket.wait_for(answers(kEnumeration, wire::kTypePtr), 10s);
  ASSERT_TRUE(listed) << "no answer to the enumeration";
  EXPECT_EQ(find(listed->message->answers, kEnumeration, wire::kTypePtr)->rdata,
            wire::canonical_name(wire::name_from_text(kType)));

  for (const Ask& ask : {Ask{kType, wire::kTypePtr}, Ask{full_name(), wire::kTypeSrv},
                         Ask{full_name(), wire::kTypeTxt}, Ask{kHost, wire::kTypeA},
                         Ask{kEnumeration, wire::kTypePtr}}) {
    socket.send(query({ask}), lan::kGroup);
    EXPECT_TRUE(socket.wait_for(answers(ask.name, ask.type), 10s))
        << ask.name << " type " << ask.type << " unanswered";
  }

  responder->shutdown();
  struct Goodbye {
    std::string name;
    std::uint16_t type;
    bool seen = false;
  };
  std::vector<Goodbye> goodbyes{{kType, wire::kTypePtr},
                                {full_name(), wire::kTypeSrv},
                                {full_name(), wire::kTypeTxt},
                                {kEnumeration, wire::kTypePtr},
                                {kHost, wire::kTypeA}};
  auto all_seen = [&](const Received& r) {
    if (!r.message || !r.message->is_response()) return false;
    for (auto& g : goodbyes) {
      const wire::Record* record = find(r.message->answers, g.name, g.type);
      if (record && record->ttl == 0) g.seen = true;
    }
    return std::all_of(goodbyes.begin(), goodbyes.end(), [](const Goodbye& g) { return g.seen; });
  };
  socket.wait_for(all_seen, 10s);
  for (const auto& g : goodbyes)
    EXPECT_TRUE(g.seen) << "no goodbye for " << g.name << " " << g.type;
}

// RFC 6762 section 5.4: a question with the unicast-response bit, for a
// record multicast a moment ago, is answered to the asker directly.
TEST_F(MdnsLan, QuQueryAnsweredByUnicast) {
  {
    Socket watcher = lan.neighbour_socket();
    start();
    wait_announced(watcher);
  }
  // Not in the group: only a unicast answer can reach this socket.
  Socket asker = lan.neighbour_socket({.join_group = false});
  for (const Ask& ask :
       {Ask{full_name(), wire::kTypeSrv, true}, Ask{kType, wire::kTypePtr, true}}) {
    asker.send(query({ask}), lan::kGroup);
    auto answer = asker.wait_for(answers(ask.name, ask.type), 10s);
    EXPECT_TRUE(answer) << ask.name << " type " << ask.type << ": no unicast answer";
  }
}

// RFC 6762 section 6: a record is multicast at most once a second, however
// often it is asked for.
TEST_F(MdnsLan, MulticastAnswersAtMostOncePerSecond) {
  Socket socket = lan.neighbour_socket();
  start();
  wait_announced(socket, 3);  // the three announcements are over
  struct Case {
    const char* what;
    std::chrono::milliseconds every;  // between queries; 0: as fast as they go
    std::chrono::seconds lasting;
  };
  for (const Case& c : {Case{"50 queries a second", 20ms, 3s}, Case{"a flood", 0ms, 2s}}) {
    auto ptr = query({{kType, wire::kTypePtr}});
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + c.lasting;
    int sent = 0, answered = 0;
    auto count = [&](const Received& r) {
      if (answers(kType, wire::kTypePtr)(r)) ++answered;
    };
    while (std::chrono::steady_clock::now() < end) {
      socket.send(ptr, lan::kGroup);
      ++sent;
      // Reading until the next query is due paces the queries.
      auto next = std::chrono::steady_clock::now() + c.every;
      while (auto r = socket.receive(next)) count(*r);
    }
    // A bounded window for the answers still on their way.
    while (auto r = socket.receive(std::chrono::steady_clock::now() + 1500ms)) count(*r);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(answered, 1) << c.what;
    EXPECT_LE(answered, static_cast<int>(seconds) + 2)
        << c.what << ": " << answered << " answers to " << sent << " queries in " << seconds
        << " s";
  }
}

// RFC 6762 sections 5.5 and 11: queries from off the link get no answer,
// so the responder cannot be used to send packets elsewhere.
TEST_F(MdnsLan, OffLinkQueriesGetNoAnswer) {
  {
    Socket watcher = lan.neighbour_socket();
    start();
    wait_announced(watcher);
  }
  auto legacy_any = query({{full_name(), wire::kTypeAny}}, 0x5151);
  Socket off_link =
      lan.neighbour_socket({.bind_address = lan::kOffLinkAddress, .port = 0, .join_group = false});
  for (int i = 0; i < 5; ++i) {
    off_link.send(legacy_any, lan::kServiceAddress);
    off_link.send(legacy_any, lan::kGroup);
  }
  // Nothing is to come: wait a bounded window.
  EXPECT_FALSE(off_link.receive(std::chrono::steady_clock::now() + 1500ms))
      << "an off-link query was answered";

  Socket on_link = lan.neighbour_socket(
      {.bind_address = lan::kNeighbourAddress, .port = 0, .join_group = false});
  on_link.send(legacy_any, lan::kServiceAddress);
  EXPECT_TRUE(on_link.wait_for(answers(full_name(), wire::kTypeSrv), 10s))
      << "the same query from the link was not answered";
}

// RFC 6762 section 6.7: a query from a port other than 5353 is answered to
// that port with its id and question, lifetimes of at most ten seconds and
// no cache-flush bits.
TEST_F(MdnsLan, LegacyQueriesAnsweredAsOneShotResolversNeed) {
  {
    Socket watcher = lan.neighbour_socket();
    start();
    wait_announced(watcher);
  }
  Socket resolver = lan.neighbour_socket({.port = 0, .join_group = false});
  struct Case {
    Ask ask;
    std::vector<std::pair<std::string, std::uint16_t>> expected;
  };
  const std::vector<Case> cases = {
      {{kType, wire::kTypePtr}, {{kType, wire::kTypePtr}}},
      {{full_name(), wire::kTypeAny},
       {{full_name(), wire::kTypeSrv}, {full_name(), wire::kTypeTxt}}},
      {{kEnumeration, wire::kTypePtr}, {{kEnumeration, wire::kTypePtr}}},
      {{full_name(), wire::kTypeSrv}, {{full_name(), wire::kTypeSrv}}},
      {{kHost, wire::kTypeA}, {{kHost, wire::kTypeA}}},
  };
  std::uint16_t id = 0x4000;
  for (const Case& c : cases) {
    ++id;
    resolver.send(query({c.ask}, id), lan::kServiceAddress);
    auto answer = resolver.wait_for(
        [&](const Received& r) {
          return r.message && r.message->is_response() && r.message->id == id;
        },
        10s);
    ASSERT_TRUE(answer) << c.ask.name << ": no answer";
    const wire::Message& m = *answer->message;
    ASSERT_EQ(m.questions.size(), 1u) << c.ask.name;
    EXPECT_TRUE(wire::same_name(m.questions[0].name, wire::name_from_text(c.ask.name)));
    EXPECT_EQ(m.questions[0].type, c.ask.type);
    for (const auto& [name, type] : c.expected) {
      EXPECT_TRUE(find(m.answers, name, type)) << c.ask.name << ": no " << name << " " << type;
    }
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const wire::Record& r : *section) {
        EXPECT_LE(r.ttl, 10u) << wire::name_text(r.name) << " " << r.type;
        EXPECT_FALSE(r.cache_flush) << wire::name_text(r.name) << " " << r.type;
      }
    }
  }
}

// RFC 6762 sections 8.1 and 9: a neighbour that holds the name and answers
// every probe for it makes the service take "Name (2)", and say so.
TEST_F(MdnsLan, NeighbourHoldingTheNameMakesItRename) {
  testing::StderrTap tap;
  Socket neighbour = lan.neighbour_socket();
  start();
  std::string renamed = full_name(std::string(kInstance) + " (2)");
  bool announced_taken_name = false;
  auto seen = neighbour.wait_for(
      [&](const Received& r) {
        // A probe for the name the neighbour holds: defend it.
        if (service_asks_about(r, full_name())) neighbour.send(response({evil_srv()}), lan::kGroup);
        if (!r.message || !r.message->is_response() ||
            r.source != lan::ipv4(lan::kServiceAddress)) {
          return false;
        }
        const wire::Record* srv = find(r.message->answers, full_name(), wire::kTypeSrv);
        if (srv && srv->rdata == srv_rdata(kPort)) announced_taken_name = true;
        srv = find(r.message->answers, renamed, wire::kTypeSrv);
        return srv && srv->rdata == srv_rdata(kPort);
      },
      20s);
  EXPECT_TRUE(seen) << "the service did not announce itself as " << renamed;
  EXPECT_FALSE(announced_taken_name) << "the service announced the name the neighbour holds";
  ASSERT_TRUE(tap.wait_for("mDNS name conflict", 10s)) << tap.text();
  EXPECT_NE(tap.text().find(renamed), std::string::npos) << tap.text();
}

// An unsolicited packet that claims the service's name or its host's, with
// nobody behind it to answer probes, is met by probing and announcing the
// same records again, however many of them it claims at once.
TEST_F(MdnsLan, UnsolicitedClaimIsDefended) {
  wire::OutRecord evil_txt{wire::name_from_text(full_name()), wire::kTypeTxt, true, 4500, {}, 0,
                           encode_txt({{"version", "9"}})};
  std::string evil_address(4, '\0');
  std::uint32_t address = lan::ipv4("10.77.0.99");
  std::memcpy(evil_address.data(), &address, 4);
  wire::OutRecord evil_a{wire::name_from_text(kHost), wire::kTypeA, true, 120, {}, 0, evil_address};
  struct Case {
    const char* what;
    std::vector<wire::OutRecord> claim;
    std::string probed_name;  // the name claimed
  };
  const std::vector<Case> cases = {
      {"SRV", {evil_srv()}, full_name()},
      {"TXT", {evil_txt}, full_name()},
      {"SRV and TXT in one packet", {evil_srv(), evil_txt}, full_name()},
      {"the host's A", {evil_a}, kHost},
  };
  testing::StderrTap tap;
  Socket neighbour = lan.neighbour_socket();
  start();
  wait_announced(neighbour);
  std::string own_address(4, '\0');
  address = lan::ipv4(lan::kServiceAddress);
  std::memcpy(own_address.data(), &address, 4);
  for (const Case& c : cases) {
    neighbour.send(response(c.claim), lan::kGroup);
    bool probed = false;
    auto defended = neighbour.wait_for(
        [&](const Received& r) {
          if (service_asks_about(r, c.probed_name)) probed = true;
          if (!probed || !answers(full_name(), wire::kTypeSrv)(r)) return false;
          const wire::Record* srv = find(r.message->answers, full_name(), wire::kTypeSrv);
          const wire::Record* a = find(r.message->answers, kHost, wire::kTypeA);
          bool host_ok = a && a->rdata == own_address && a->cache_flush;
          return srv->rdata == srv_rdata(kPort) && srv->cache_flush &&
                 (c.probed_name != kHost || host_ok);
        },
        15s);
    EXPECT_TRUE(probed) << c.what << ": the claim did not make the service probe again";
    EXPECT_TRUE(defended) << c.what << ": the service did not announce its records again";
  }
  EXPECT_EQ(tap.text().find("conflict"), std::string::npos) << tap.text();
}

// Conflicting answers to a probe rename once per probe cycle, however many
// records carry them: one packet of sixty renames once, and ten seconds of
// fifty such packets a second (each claiming the name the service probes
// for and the 59 after it) leave a log of a few lines.
TEST_F(MdnsLan, ConflictFloodRenamesOncePerProbeCycle) {
  auto numbered = [](int n) {
    return full_name(n == 1 ? kInstance : std::string(kInstance) + " (" + std::to_string(n) + ")");
  };
  auto flood_from = [&](int first) {
    wire::Writer writer(9000, 0, wire::kFlagResponse | wire::kFlagAuthoritative);
    for (int n = first; n < first + 60; ++n) {
      wire::OutRecord srv = evil_srv();
      srv.name = wire::name_from_text(numbered(n));
      writer.add_record(wire::Writer::Section::answer, srv);
    }
    return writer.bytes();
  };
  // The number of the name the service probes for, from its probe.
  auto probed_number = [&](const Received& r, int& number) {
    if (!r.message || r.message->is_response() || r.source != lan::ipv4(lan::kServiceAddress) ||
        r.message->questions.empty()) {
      return;
    }
    const std::string& label = r.message->questions[0].name.at(0);
    std::size_t open = label.rfind(" (");
    if (label.rfind(kInstance, 0) == 0 && open != std::string::npos) {
      number = std::atoi(label.c_str() + open + 2);
    }
  };
  auto conflicts = [](const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = log.find("conflict"); at != std::string::npos;
         at = log.find("conflict", at + 1)) {
      ++count;
    }
    return count;
  };
  testing::StderrTap tap;
  Socket neighbour = lan.neighbour_socket();
  start();
  ASSERT_TRUE(neighbour.wait_for(
      [&](const Received& r) { return service_asks_about(r, full_name()); }, 10s))
      << "no probe";
  neighbour.send(flood_from(1), lan::kGroup);
  std::string renamed = full_name(std::string(kInstance) + " (2)");
  ASSERT_TRUE(neighbour.wait_for(answers(renamed, wire::kTypeSrv), 15s))
      << "not announced as " << renamed << ": " << tap.text();
  EXPECT_EQ(conflicts(tap.text()), 1u) << tap.text();

  int current = 2;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    neighbour.send(flood_from(current), lan::kGroup);
    // Reading until the next packet is due paces the flood.
    auto next = std::chrono::steady_clock::now() + 20ms;
    while (auto r = neighbour.receive(next)) probed_number(*r, current);
  }
  // The service has read the flood once it answers a legacy query sent after it.
  Socket resolver = lan.neighbour_socket({.port = 0, .join_group = false});
  auto settled = [&] {
    resolver.send(query({{kType, wire::kTypePtr}}, 77), lan::kServiceAddress);
    return resolver
        .wait_for([&](const Received& r) { return r.message && r.message->id == 77; }, 1s)
        .has_value();
  };
  EXPECT_TRUE(eventually(settled, 30s));
  std::string log = tap.text();
  std::size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_LT(lines, 200u) << log.substr(0, 3000);
  EXPECT_LE(conflicts(log), lines);
}

// Records of other hosts are not kept: a neighbour sending a great many
// distinct ones leaves the responder's memory where it was.
TEST_F(MdnsLan, UnsolicitedRecordsAreNotKept) {
  Socket neighbour = lan.neighbour_socket();
  Socket resolver = lan.neighbour_socket({.port = 0, .join_group = false});
  start();
  wait_announced(neighbour);
  // The responder has read everything sent before a legacy query once the
  // query's answer is back.
  std::uint16_t id = 1;
  auto settled = [&] {
    ++id;
    resolver.send(query({{kType, wire::kTypePtr}}, id), lan::kServiceAddress);
    return resolver
        .wait_for([&](const Received& r) { return r.message && r.message->id == id; }, 10s)
        .has_value();
  };
  ASSERT_TRUE(settled());
  std::size_t before = live_heap_bytes();
  constexpr int kPackets = 2500, kPerPacket = 40, kBatch = 100;
  for (int p = 0; p < kPackets; ++p) {
    std::vector<wire::OutRecord> records;
    for (int i = 0; i < kPerPacket; ++i) {
      int n = p * kPerPacket + i;
      std::string address(4, '\0');
      address[0] = 10, address[1] = 66, address[2] = static_cast<char>(n >> 8),
      address[3] = static_cast<char>(n);
      records.push_back({wire::name_from_text("h" + std::to_string(n) + ".local."),
                         wire::kTypeA,
                         true,
                         4500,
                         {},
                         0,
                         address});
    }
    neighbour.send(response(records), lan::kGroup);
    if ((p + 1) % kBatch == 0) {
      ASSERT_TRUE(settled()) << "after packet " << p + 1;
    }
  }
  std::size_t after = live_heap_bytes();
  std::size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, 2u << 20) << "the heap grew by " << grown << " bytes for "
                             << kPackets * kPerPacket << " records";
}

// A real browser finds the service before and after another one has listed
// the service types.
TEST_F(MdnsLan, RealBrowserBeforeAndAfterTypeEnumeration) {
  if (!have_zeroconf())
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
  start();
  auto browse = [&](const char* when) {
    auto browser = python_in_neighbour({kType, "30", lan::kNeighbourAddress});
    bool found = eventually([&] { return browsed(*browser, full_name()).has_value(); }, 20s);
    ASSERT_TRUE(found) << when << ": " << browser->out() << browser->err();
    auto added = *browsed(*browser, full_name());
    EXPECT_EQ(added["port"], kPort) << when;
    EXPECT_EQ(added["server"], kHost) << when;
    EXPECT_EQ(added["txt"], (std::vector<std::string>{"version=0.3.0", "projects=0"})) << when;
  };
  browse("before");
  auto types = python_in_neighbour({"--types", "3", lan::kNeighbourAddress});
  ASSERT_EQ(types->wait(30s), 0) << types->err();
  EXPECT_NE(types->out().find(kType), std::string::npos) << types->out();
  browse("after");
}

// An avahi-daemon in namespace `ns` on `interface`, without D-Bus; with
// `host` it owns that host label instead of the machine's. Its own /run in
// a mount namespace of its own: the pid file and socket of this daemon meet
// no other. Null with `why` set where it cannot run here.
std::unique_ptr<testing::ChildProcess> start_avahi(const testing::TempDir& dir,
                                                   const std::string& ns,
                                                   const std::string& interface,
                                                   const std::string& host, std::string& why) {
  std::string daemon = lan::tool("avahi-daemon");
  std::string unshare = lan::tool("unshare");
  if (daemon.empty() || unshare.empty()) {
    why = "avahi-daemon is not installed (scripts/install-deps.sh)";
    return nullptr;
  }
  std::string config = (dir.path() / ("avahi-" + interface + ".conf")).string();
  std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces="
                        << interface << "\n"
                        << (host.empty() ? "" : "host-name=" + host + "\n")
                        << "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                           "[reflector]\nenable-reflector=no\n";
  auto avahi = std::make_unique<testing::ChildProcess>(lan::Lan::exec_in(
      ns, {unshare, "-m", "/bin/sh", "-c",
           "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec " + daemon + " -f " +
               config + " --no-drop-root --no-chroot --no-rlimits --no-proc-title"}));
  if (!avahi->wait_for_stderr("Server startup complete", 15s)) {
    why = "avahi-daemon did not start here: " + avahi->err();
    return nullptr;
  }
  return avahi;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  return text;
}

// With a system responder (avahi-daemon) on the same machine and port, a
// browser finds the service and neither side reports a conflict.
TEST_F(MdnsLan, BesideASystemResponder) {
  if (!have_zeroconf())
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
  testing::TempDir dir;
  std::string why;
  auto avahi = start_avahi(dir, lan.service_name(), "veth0", "", why);
  if (!avahi) GTEST_SKIP() << why;
  testing::StderrTap tap;
  start(local_hostname() + ".local.");
  auto browser = python_in_neighbour({kType, "30", lan::kNeighbourAddress});
  bool found = eventually([&] { return browsed(*browser, full_name()).has_value(); }, 20s);
  EXPECT_TRUE(found) << browser->out() << browser->err();
  if (found) {
    EXPECT_EQ((*browsed(*browser, full_name()))["port"], kPort);
  }
  responder->shutdown();
  avahi->signal(SIGTERM);
  avahi->wait(10s);
  EXPECT_EQ(lower(avahi->err()).find("conflict"), std::string::npos) << avahi->err();
  EXPECT_EQ(tap.text().find("conflict"), std::string::npos) << tap.text();
}

// Another machine on the link (an avahi-daemon) owns the host name: the
// service's probe finds it, so the service moves to the next host label
// with a warning, its SRV record points there, and the other machine keeps
// its name.
TEST_F(MdnsLan, HostNameOfAnotherMachineIsLeftToIt) {
  testing::TempDir dir;
  std::string why;
  auto avahi = start_avahi(dir, lan.neighbour_name(), "veth1", "lanhost", why);
  if (!avahi) GTEST_SKIP() << why;
  testing::StderrTap tap;
  Socket neighbour = lan.neighbour_socket();
  start();
  std::string moved =
      wire::OutRecord{{}, wire::kTypeSrv, false, 0, wire::name_from_text("lanhost-2.local."), kPort,
                      {}}
          .canonical_rdata();
  int announced = 0;
  bool took_name = false;
  neighbour.wait_for(
      [&](const Received& r) {
        if (!answers(full_name(), wire::kTypeSrv)(r)) return false;
        const wire::Record* srv = find(r.message->answers, full_name(), wire::kTypeSrv);
        if (srv->rdata == srv_rdata(kPort)) took_name = true;
        if (srv->rdata == moved) ++announced;
        return announced == 3;  // all three announcements are out
      },
      20s);
  EXPECT_EQ(announced, 3) << tap.text();
  EXPECT_FALSE(took_name) << "the SRV record pointed at the other machine's host name";
  EXPECT_NE(tap.text().find("mDNS host name conflict"), std::string::npos) << tap.text();
  EXPECT_NE(tap.text().find("now lanhost-2.local."), std::string::npos) << tap.text();
  responder->shutdown();
  avahi->signal(SIGTERM);
  avahi->wait(10s);
  EXPECT_EQ(lower(avahi->err()).find("conflict"), std::string::npos) << avahi->err();
}

// The latest address list a `--addresses` watcher printed, once it has.
std::optional<std::vector<std::string>> watched(const testing::ChildProcess& watcher) {
  std::optional<std::vector<std::string>> last;
  std::string out = watcher.out();
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (!line.is_discarded() && line.value("event", "") == "addresses") {
      last = line["addresses"].get<std::vector<std::string>>();
    }
  }
  return last;
}

// A peer that cached the service's address holds the new one only, once
// the interface's address has changed: the old one said goodbye from the
// socket that still works, the new one came with the cache-flush bit. The
// changes are logged.
TEST_F(MdnsLan, PeersFollowAnAddressChange) {
  if (!have_zeroconf())
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
  auto watcher = python_in_neighbour({"--addresses", kHost, "60", lan::kNeighbourAddress});
  ASSERT_TRUE(eventually([&] { return watcher->out().find("ready") != std::string::npos; }, 20s))
      << watcher->err();
  testing::StderrTap tap;
  start();
  using Addresses = std::vector<std::string>;
  ASSERT_TRUE(eventually([&] { return watched(*watcher) == Addresses{lan::kServiceAddress}; }, 20s))
      << watcher->out() << watcher->err();
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {lan::tool("ip"), "-n", lan.service_name()});
    auto result = testing::run_process(args);
    ASSERT_EQ(result.status, 0) << result.err;
  };
  // The new address stays when the old (primary) one goes.
  auto sysctl = testing::run_process(
      lan::Lan::exec_in(lan.service_name(),
                        {lan::tool("sysctl"), "-qw", "net.ipv4.conf.veth0.promote_secondaries=1"}));
  ASSERT_EQ(sysctl.status, 0) << sysctl.err;
  ip({"addr", "add", "10.77.0.5/24", "dev", "veth0"});
  ip({"addr", "del", "10.77.0.1/24", "dev", "veth0"});
  EXPECT_TRUE(eventually([&] { return watched(*watcher) == Addresses{"10.77.0.5"}; }, 30s))
      << watcher->out() << watcher->err();
  EXPECT_TRUE(tap.wait_for("mDNS interface veth0: address 10.77.0.5 added", 10s)) << tap.text();
  EXPECT_TRUE(tap.wait_for("mDNS interface veth0: address 10.77.0.1 removed", 10s)) << tap.text();
}

// The responder speaks IPv4 only, so it publishes no AAAA record, and an
// IPv6 address coming to the interface neither withdraws nor re-probes the
// service; nor does an IPv4 one, which is announced.
TEST_F(MdnsLan, NoAaaaRecordsAndNoReprobeOnNewAddresses) {
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {lan::tool("ip"), "-n", lan.service_name()});
    return testing::run_process(args);
  };
  if (ip({"addr", "add", "fd00:77::1/64", "dev", "veth0", "nodad"}).status != 0) {
    GTEST_SKIP() << "no IPv6 in the test network";
  }
  Socket neighbour = lan.neighbour_socket();
  start();
  auto no_aaaa = [](const Received& r) {
    for (const auto* section : {&r.message->answers, &r.message->additionals}) {
      for (const auto& record : *section) {
        if (record.type == wire::kTypeAaaa) return false;
      }
    }
    return true;
  };
  auto announcement = neighbour.wait_for(answers(full_name(), wire::kTypeSrv), 15s);
  ASSERT_TRUE(announcement);
  EXPECT_TRUE(no_aaaa(*announcement));
  Socket resolver = lan.neighbour_socket({.port = 0, .join_group = false});
  resolver.send(query({{kHost, wire::kTypeAny}}, 0x6666), lan::kServiceAddress);
  auto answer = resolver.wait_for(
      [](const Received& r) { return r.message && r.message->id == 0x6666; }, 10s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(find(answer->message->answers, kHost, wire::kTypeA));
  EXPECT_TRUE(no_aaaa(*answer));

  wait_announced(neighbour, 2);  // the announcements are over
  ASSERT_EQ(ip({"addr", "add", "fd00:77::2/64", "dev", "veth0", "nodad"}).status, 0);
  ASSERT_EQ(ip({"addr", "add", "10.77.0.7/24", "dev", "veth0"}).status, 0);
  std::string added(4, '\0');
  std::uint32_t address = lan::ipv4("10.77.0.7");
  std::memcpy(added.data(), &address, 4);
  bool probed = false, withdrawn = false;
  auto announced = neighbour.wait_for(
      [&](const Received& r) {
        if (service_asks_about(r, full_name())) probed = true;
        if (!r.message || !r.message->is_response()) return false;
        const wire::Record* srv = find(r.message->answers, full_name(), wire::kTypeSrv);
        if (srv && srv->ttl == 0) withdrawn = true;
        for (const auto& record : r.message->answers) {
          if (record.type == wire::kTypeA && record.rdata == added && record.ttl > 0) return true;
        }
        return false;
      },
      20s);
  EXPECT_TRUE(announced) << "the new IPv4 address was not announced";
  EXPECT_FALSE(probed) << "the service probed again";
  EXPECT_FALSE(withdrawn) << "the service was withdrawn";
}

// On a machine with loopback only the responder runs on no interface and
// says so; on the test network it runs on one.
TEST_F(MdnsLan, InterfacesInUse) {
  std::string bare = lan.service_name() + "-lo";
  ASSERT_EQ(testing::run_process({lan::tool("ip"), "netns", "add", bare}).status, 0);
  struct Remove {
    std::string ns;
    ~Remove() { testing::run_process({lan::tool("ip"), "netns", "del", ns}); }
  } remove{bare};
  testing::run_process({lan::tool("ip"), "-n", bare, "link", "set", "lo", "up"});
  auto alone = lan::in_namespace("/var/run/netns/" + bare, [] { return start_udp_responder(); });
  alone->register_service(
      describe_service(kType, kInstance, kHost, kPort, {{"version", "0.3.0"}}, true));
  EXPECT_EQ(alone->interfaces_in_use(), 0u);
  alone->shutdown();
  start();
  EXPECT_EQ(responder->interfaces_in_use(), 1u);
}

}  // namespace lan_test
}  // namespace ormelk::mdns
