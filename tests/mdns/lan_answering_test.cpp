// How the real responder answers on a small network of its own (lan.hpp):
// a query sent to its address from port 5353, ordinary queries among
// costly datagrams, and real browsers (python3-zeroconf) under a flood of
// legacy queries. Waits are for the packet or line meant, each with a
// deadline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "lan.hpp"
#include "mdns/udp_responder.hpp"
#include "mdns/wire.hpp"
#include "support/process.hpp"

namespace ormelk::mdns {
namespace lan_answering_test {

using namespace std::chrono_literals;
using lan::Received;
using lan::Socket;
using lan::SocketOptions;

constexpr std::uint16_t kPort = 19421;
constexpr char kType[] = "_ormelk._tcp.local.";
constexpr char kInstance[] = "Ormelk-answers-3f2a9c1e";
constexpr char kHost[] = "answerhost.local.";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSecondNeighbourAddress[] = "10.77.0.3";

std::string full_name() { return std::string(kInstance) + "." + kType; }

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type, std::uint16_t id = 0) {
  wire::Writer writer(1400, id, 0);
  writer.add_question(wire::name_from_text(name), type, wire::kClassIn);
  return writer.bytes();
}

// A response of the service carrying `name`/`type` among its answers.
std::function<bool(const Received&)> answers(const std::string& name, std::uint16_t type) {
  return [=](const Received& r) {
    if (r.source != lan::ipv4(lan::kServiceAddress) || !r.message || !r.message->is_response()) {
      return false;
    }
    for (const auto& a : r.message->answers) {
      if (a.type == type && wire::same_name(a.name, wire::name_from_text(name))) return true;
    }
    return false;
  };
}

class MdnsLanAnswering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan.skip_reason.empty()) GTEST_SKIP() << lan.skip_reason;
  }
  void TearDown() override {
    if (responder) responder->shutdown();
  }

  // Starts the responder and waits for its first `count` announcements
  // (there are three); the socket that saw them is closed again, so no
  // socket of the test shares port 5353 with what comes next.
  void start_announced(int count = 1) {
    Socket watcher = lan.neighbour_socket();
    responder = lan::in_namespace(lan.service_path(), [] { return start_udp_responder(); });
    responder->register_service(
        describe_service(kType, kInstance, kHost, kPort, {{"version", "0.3.0"}}, true));
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(watcher.wait_for(answers(full_name(), wire::kTypeSrv), 15s))
          << "announcement " << i + 1 << " not seen";
    }
  }

  lan::Lan lan;
  std::shared_ptr<MdnsResponder> responder;
};

// RFC 6762 section 5.5: a query sent to the responder's own address from
// port 5353 is answered as a question asking for a unicast answer, so a
// record multicast a moment ago comes back to the asker alone.
TEST_F(MdnsLanAnswering, DirectQueryFromPort5353IsAnsweredByUnicast) {
  start_announced();
  // Not in the group: only a unicast answer can reach this socket.
  Socket asker = lan.neighbour_socket({.join_group = false});
  asker.send(query(full_name(), wire::kTypeSrv), lan::kServiceAddress);
  auto answer = asker.wait_for(answers(full_name(), wire::kTypeSrv), 10s);
  ASSERT_TRUE(answer) << "no unicast answer";
  EXPECT_EQ(answer->port, lan::kMdnsPort);
  EXPECT_TRUE(answer->message->questions.empty());
}

// Datagrams that are valid but costly to read (740 questions for the type
// and 245 known answers, the service's own last) arriving 80 a second
// leave the responder free to answer every ordinary query.
TEST_F(MdnsLanAnswering, OrdinaryQueriesAnsweredAmongCostlyDatagrams) {
  start_announced();
  wire::Writer costly(9000, 0, 0);
  for (int i = 0; i < 740; ++i) {
    costly.add_question(wire::name_from_text(kType), wire::kTypePtr, wire::kClassIn);
  }
  auto ptr_to = [](const std::string& instance) {
    return wire::OutRecord{wire::name_from_text(kType),
                           wire::kTypePtr,
                           false,
                           4500,
                           wire::name_from_text(instance + "." + kType),
                           0,
                           {}};
  };
  for (int i = 0; i < 244; ++i) {
    std::string other = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    costly.add_record(wire::Writer::Section::answer, ptr_to(other));
  }
  ASSERT_TRUE(costly.add_record(wire::Writer::Section::answer, ptr_to(kInstance)));
  Socket flooder = lan.neighbour_socket({.join_group = false});
  Socket resolver = lan.neighbour_socket({.port = 0, .join_group = false});
  std::set<std::uint16_t> answered;
  auto count = [&](const std::optional<Received>& r) {
    if (r && r->message && r->message->is_response()) answered.insert(r->message->id);
  };
  // Five seconds of costly datagrams, an ordinary query every half second.
  auto begin = std::chrono::steady_clock::now();
  auto next_costly = begin;
  for (int i = 0; i < 10; ++i) {
    resolver.send(query(full_name(), wire::kTypeSrv, static_cast<std::uint16_t>(0x6000 + i)),
                  lan::kServiceAddress);
    auto next_query = begin + (i + 1) * 500ms;
    while (std::chrono::steady_clock::now() < next_query) {
      if (std::chrono::steady_clock::now() >= next_costly) {
        flooder.send(costly.bytes(), lan::kGroup);
        next_costly += std::chrono::microseconds(12500);  // 80 a second
      }
      // Reading until the next costly datagram is due paces them.
      count(resolver.receive(std::min(next_costly, next_query)));
    }
  }
  // A bounded window for the answers still on their way.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (answered.size() < 10) {
    auto r = resolver.receive(end);
    if (!r) break;
    count(r);
  }
  EXPECT_EQ(answered.size(), 10u);
}

bool have_zeroconf() {
  return testing::run_process({kPython, "-c", "import zeroconf"}).status == 0;
}

// True once the browser has printed its "added" line for the service.
bool browsed(const testing::ChildProcess& browser) {
  std::string out = browser.out();
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (!line.is_discarded() && line.value("event", "") == "added" &&
        line.value("name", "") == full_name()) {
      return true;
    }
  }
  return false;
}

// A flood of legacy queries (300 a second) spends the budget of unicast
// answers of its own querier only, whether it comes from another address
// or from the browsers' own (a host's one-shot resolvers are a querier
// apart from its mDNS stack): a fresh browser's first query, which asks
// for a unicast answer, is still answered.
TEST_F(MdnsLanAnswering, FreshBrowsersFoundByTheirFirstQueryUnderALegacyFlood) {
  if (!have_zeroconf()) {
    GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
  }
  auto added = testing::run_process(lan::Lan::exec_in(
      lan.neighbour_name(), {lan::tool("ip"), "addr", "add",
                             std::string(kSecondNeighbourAddress) + "/24", "dev", "veth1"}));
  ASSERT_EQ(added.status, 0) << added.err;
  start_announced(3);  // no announcement is left to reach the browsers
  for (const char* flood_from : {kSecondNeighbourAddress, lan::kNeighbourAddress}) {
    Socket flooder =
        lan.neighbour_socket({.bind_address = flood_from, .port = 0, .join_group = false});
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      auto legacy = query(kType, wire::kTypePtr, 0x7777);
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        flooder.send(legacy, lan::kServiceAddress);
        next += std::chrono::microseconds(3333);  // 300 a second
        // Reading the answers until the next query is due paces them.
        while (flooder.receive(next)) {
        }
      }
    });
    for (int i = 0; i < 3; ++i) {
      std::string script = std::string(ORMELK_SOURCE_DIR) + "/tests/support/mdns_browse.py";
      testing::ChildProcess browser(lan::Lan::exec_in(
          lan.neighbour_name(), {kPython, script, "--once", kType, "20", lan::kNeighbourAddress}));
      // The browser asks again only after a minute: what it finds before
      // that answered its first query.
      auto end = std::chrono::steady_clock::now() + 20s;
      while (!browsed(browser) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);  // polling a child's output
      }
      EXPECT_TRUE(browsed(browser)) << "flood from " << flood_from << ", browse " << i + 1 << ": "
                                    << browser.out() << browser.err();
    }
    stop = true;
    flood.join();
  }
}

}  // namespace lan_answering_test
}  // namespace ormelk::mdns
