// The service's mDNS announcement seen by a real browser. Everything runs
// in a private network namespace the test makes (only its loopback, with
// multicast on), so nothing is sent on a real network.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "mdns/service.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ormelk::testing::ChildProcess;
using ormelk::testing::run_process;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

namespace {

// Runs the built service and a Python mDNS browser as child processes inside one private network
// namespace, then compares the browser's events with the service's log and exit code. The
// fixture's constructor makes the namespace, and SetUp skips the test if that failed. A test
// writes the config before it starts the service, and starts the browser first when it expects a
// record. Output arrives at its own pace, so the tests poll it and wait for /health before they
// send SIGINT.
constexpr char kPython[] = "/usr/bin/python3";
constexpr int kPort = 19420;  // the namespace is ours: every port is free

// The link text identifies the namespace, in the form "net:[number]", so two processes share a
// network exactly when their texts are equal. The error_code overload gives an empty string for a
// process that has gone, where the other overload would throw.
std::string net_ns(int pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "ns" / "net", ec).string();
}

// The absolute path of a system tool, or empty.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Polls `probe` until it gives true or about `seconds` have passed.
template <class F>
bool eventually(F probe, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last probe catches a condition that came true during the final sleep. The deadline is
  // looked at only between probes, so a slow probe can overrun it.
  return probe();
}

// A network namespace held open by a sleeping child, with its loopback up,
// multicast on and a route for 224.0.0.0/4. skip_reason is set when one
// cannot be made here.
class NetNamespace {
 public:
  // Problems end up in skip_reason. After a return from the tool check holder_ is still empty, and
  // in() must not be called then.
  NetNamespace() {
    // curl is not needed to make the namespace, but serving() runs it, so its absence skips the
    // tests here too.
    for (const char* name : {"unshare", "nsenter", "sleep", "sh", "ip", "curl"}) {
      if (tool(name).empty()) {
        skip_reason = std::string("the tool ") + name + " is not installed";
        return;
      }
    }
    std::string own = net_ns(::getpid());
    // unshare replaces itself with sleep, so the child's pid is that of the process living in the
    // new namespace.
    holder_.emplace(std::vector<std::string>{tool("unshare"), "-n", tool("sleep"), "600"});
    // The child starts in the test's own namespace and moves a moment later, so its link has to
    // change first. The check for empty matters because a child that has died gives "", which also
    // differs from `own`.
    bool entered = eventually(
        [&] { return net_ns(holder_->pid()) != own && !net_ns(holder_->pid()).empty(); }, 5);
    if (!entered) {
      skip_reason = "cannot create a network namespace (unshare -n): " + holder_->err();
      return;
    }
    // A new namespace starts with its loopback down and without a multicast route. The && chain
    // stops at the first command that fails and passes its status on.
    auto setup = run_process(in({tool("sh"), "-c",
                                 "ip link set lo up && ip link set lo multicast on && "
                                 "ip route add 224.0.0.0/4 dev lo"}));
    if (setup.status != 0) skip_reason = "cannot set up the namespace's loopback: " + setup.err;
  }

  // argv run inside the namespace.
  std::vector<std::string> in(std::vector<std::string> argv) const {
    // With -n alone only the network is switched, so the command still sees the same files and the
    // test's home directory. nsenter then becomes the command, so a signal to the process reaches
    // the service itself.
    std::vector<std::string> out{tool("nsenter"), "-t", std::to_string(holder_->pid()), "-n"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  std::string skip_reason;

 private:
  std::optional<ChildProcess> holder_;
};

struct Browsed {
  std::vector<nlohmann::json> events;
  std::optional<nlohmann::json> find(const std::string& kind) const {
    // The first match in output order wins. A line without "event" counts as "" and matches none
    // of the kinds asked for.
    for (const auto& e : events) {
      if (e.value("event", "") == kind) return e;
    }
    return std::nullopt;
  }
};

// Starts from the beginning of the output on each call, so a line cut off in one poll is read
// whole in a later one: `{"event":"ready"}\n{"eve` gives one event for now.
Browsed parse_events(const std::string& out) {
  Browsed browsed;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    // With exceptions off, text that is not JSON comes back as discarded and is skipped.
    auto line = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) browsed.events.push_back(line);
    start = end + 1;
  }
  return browsed;
}

class MdnsAnnounce : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves this function at once and keeps the test body from running, so tests
    // can use ns.in() without checking.
    if (!ns.skip_reason.empty()) GTEST_SKIP() << ns.skip_reason;
    if (run_process({kPython, "-c", "import zeroconf"}).status != 0) {
      GTEST_SKIP() << "python3-zeroconf is not installed (scripts/install-deps.sh)";
    }
  }

  void write_config(const std::string& server_lines, const std::string& top = {},
                    int port = kPort) {
    // `top` goes before the [server] header because a TOML key after a header belongs to that
    // table.
    fs::create_directories(home.path() / ".dovra");
    write_file(home.path() / ".dovra" / "config.toml",
               top + "[server]\nport = " + std::to_string(port) + "\n" + server_lines);
  }

  std::unique_ptr<ChildProcess> start_service() {
    // HOME leads the service to the file from write_config. The tests search the log for plain
    // text, hence NO_COLOR.
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"DOVRA_LOG", ""},
                                           {"DOVRA_SERVER_HOST", ""},
                                           {"DOVRA_SERVER_PORT", ""},
                                           {"DOVRA_SERVER_API_KEY", ""},
                                           {"DOVRA_DATA_DIR", ""},
                                           {"NO_COLOR", "1"}};
    return std::make_unique<ChildProcess>(ns.in({ORMELK_BINARY}), env);
  }

  // True once GET /health answers 200 inside the namespace: the server
  // serves and its Ctrl+C handler is in place.
  bool serving(int port = kPort) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    return eventually([&] {
      // curl prints just the status code, and "000" while nothing accepts the connection, so the
      // poll goes on.
      auto health =
          run_process(ns.in({tool("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}", url}));
      return health.out == "200";
    });
  }

  std::unique_ptr<ChildProcess> start_browser() {
    std::string script = std::string(ORMELK_SOURCE_DIR) + "/tests/support/mdns_browse.py";
    auto browser =
        std::make_unique<ChildProcess>(ns.in({kPython, script, "_ormelk._tcp.local.", "60"}));
    // Waits until the browser reports ready, so a service started afterwards is announced to a
    // listener. EXPECT is used because ASSERT cannot return from a function that gives a value.
    EXPECT_TRUE(eventually([&] { return parse_events(browser->out()).find("ready").has_value(); }))
        << browser->err();
    return browser;
  }

  NetNamespace ns;
  TempDir home;
};

TEST_F(MdnsAnnounce, BrowserSeesServiceThenGoodbye) {
  write_config("host = \"0.0.0.0\"\n");
  auto browser = start_browser();
  auto service = start_service();
  // The port in this text has to follow kPort.
  ASSERT_TRUE(service->wait_for_stderr("Listening on http://0.0.0.0:19420")) << service->err();

  ASSERT_TRUE(eventually([&] { return parse_events(browser->out()).find("added").has_value(); }))
      << browser->out() << browser->err() << service->err();
  nlohmann::json added = *parse_events(browser->out()).find("added");
  std::string host = ormelk::mdns::local_hostname();
  std::vector<std::string> txt = added["txt"];
  // Guards the indexing of txt[1] below.
  ASSERT_EQ(txt.size(), 5u) << added.dump();
  ASSERT_EQ(txt[1].rfind("uuid=", 0), 0u);
  // "uuid=" is 5 characters long; the value is 32 hex digits and 4 hyphens, 36 in all.
  std::string uuid = txt[1].substr(5);
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(txt, (std::vector<std::string>{"version=0.3.0", "uuid=" + uuid, "hostname=" + host,
                                           "api_key_required=false", "projects=0"}));
  // For host "box" and a uuid starting "1a2b3c4d-" this is
  // "Ormelk-box-1a2b3c4d._ormelk._tcp.local.".
  std::string full_name = "Ormelk-" + host + "-" + uuid.substr(0, 8) + "._ormelk._tcp.local.";
  EXPECT_EQ(added["name"], full_name);
  EXPECT_EQ(added["port"], kPort);
  EXPECT_EQ(added["server"], host + ".local.");
  // Without this check a record withdrawn too early would pass for the goodbye awaited after
  // SIGINT.
  EXPECT_FALSE(parse_events(browser->out()).find("removed")) << "withdrawn before shutdown";

  // A SIGINT before the handler is in place would kill the process by default, with no goodbye and
  // no clean exit.
  ASSERT_TRUE(serving()) << service->err();
  service->signal(SIGINT);
  EXPECT_EQ(service->wait(), 0) << service->err();
  ASSERT_TRUE(eventually([&] { return parse_events(browser->out()).find("removed").has_value(); }))
      << browser->out() << service->err();
  EXPECT_EQ(parse_events(browser->out()).find("removed")->at("name"), full_name);

  std::string log = service->err();
  auto registered = log.find("INFO ormelk::mdns: mDNS service registered: Ormelk-" + host);
  auto enabled = log.find("INFO ormelk::api: mDNS service discovery enabled on local network");
  auto signal = log.find("Shutdown signal received, starting graceful shutdown");
  auto withdrawn = log.find("INFO ormelk::mdns: mDNS service unregistered");
  // npos is the largest size_t, so a missing later line would satisfy the order checks below;
  // presence is asserted first.
  ASSERT_NE(registered, std::string::npos) << log;
  ASSERT_NE(enabled, std::string::npos) << log;
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(withdrawn, std::string::npos) << log;
  EXPECT_LT(registered, enabled);
  EXPECT_LT(signal, withdrawn);  // withdrawn only after serving has drained
  EXPECT_NE(log.find("WARN ormelk::api: Serving on 0.0.0.0 without an API key"), std::string::npos)
      << log;
}

// With port 0 the system chooses the port; the record carries that one.
TEST_F(MdnsAnnounce, PortZeroAnnouncesTheBoundPort) {
  write_config("host = \"0.0.0.0\"\n", {}, 0);
  auto browser = start_browser();
  auto service = start_service();
  ASSERT_TRUE(service->wait_for_stderr("Bound to port ")) << service->err();
  ASSERT_TRUE(eventually([&] { return parse_events(browser->out()).find("added").has_value(); }))
      << browser->out() << service->err();
  std::string log = service->err();
  const std::string bound = "Bound to port ";
  // stoi stops at the first character that is not a digit, so "Bound to port 40123" followed by a
  // newline gives 40123. The wait above makes sure the text is there to find.
  const int port = std::stoi(log.substr(log.find(bound) + bound.size()));
  EXPECT_NE(port, 0);
  EXPECT_EQ(parse_events(browser->out()).find("added")->at("port"), port) << log;
  ASSERT_TRUE(serving(port)) << service->err();
  service->signal(SIGINT);
  EXPECT_EQ(service->wait(), 0) << service->err();
}

TEST_F(MdnsAnnounce, ConfiguredNameAndKeyInTheRecord) {
  write_config("host = \"0.0.0.0\"\ninstance_name = \"Desk\"\napi_key = \"\"\n");
  auto browser = start_browser();
  auto service = start_service();
  ASSERT_TRUE(eventually([&] { return parse_events(browser->out()).find("added").has_value(); }))
      << browser->out() << service->err();
  nlohmann::json added = *parse_events(browser->out()).find("added");
  EXPECT_EQ(added["name"], "Desk._ormelk._tcp.local.");
  std::vector<std::string> txt = added["txt"];
  // One entry more than the five of an unnamed service: the configured name comes last, at index
  // 5.
  ASSERT_EQ(txt.size(), 6u) << added.dump();
  EXPECT_EQ(txt[3], "api_key_required=true");
  EXPECT_EQ(txt[5], "name=Desk");
  ASSERT_TRUE(serving()) << service->err();
  service->signal(SIGINT);
  EXPECT_EQ(service->wait(), 0) << service->err();
}

TEST_F(MdnsAnnounce, RefusedAnnouncementLeavesHttpServing) {
  // 70 characters exceed the 63 bytes a DNS label can hold, so the announcement fails while the
  // rest of the config is usable.
  write_config("host = \"0.0.0.0\"\ninstance_name = \"" + std::string(70, 'x') + "\"\n");
  auto service = start_service();
  // The announcement follows the bind.
  ASSERT_TRUE(service->wait_for_stderr("mDNS discovery unavailable")) << service->err();
  EXPECT_NE(service->err().find("WARN ormelk::api: mDNS discovery unavailable: Failed to create "
                                "service info: the instance name is longer than 63 bytes "
                                "(continuing without it)"),
            std::string::npos)
      << service->err();
  EXPECT_TRUE(serving()) << service->err();
  service->signal(SIGINT);
  EXPECT_EQ(service->wait(), 0);
  // Nothing was registered, so shutdown has nothing to withdraw.
  EXPECT_EQ(service->err().find("mDNS service unregistered"), std::string::npos);
}

TEST_F(MdnsAnnounce, LocalOnlyHostOrEphemeralStorageAnnounceNothing) {
  struct Case {
    std::string server_lines, top;
  };
  // The third case listens on all interfaces, yet its ephemeral storage alone turns the
  // announcement off, with the same log line as the loopback hosts.
  for (const Case& c : {Case{"host = \"127.0.0.1\"\n", ""}, Case{"host = \"localhost\"\n", ""},
                        Case{"host = \"0.0.0.0\"\n", "storage = \"ephemeral\"\n"}}) {
    write_config(c.server_lines, c.top);
    auto service = start_service();
    ASSERT_TRUE(serving()) << service->err();
    service->signal(SIGINT);
    // Each service must be gone before the next round, since all cases bind kPort. The log is read
    // after the exit, so the absence checks cover the whole run.
    EXPECT_EQ(service->wait(), 0) << service->err();
    std::string log = service->err();
    EXPECT_NE(log.find("INFO ormelk::api: mDNS disabled for localhost-only binding (set host = "
                       "\"0.0.0.0\" to enable)"),
              std::string::npos)
        << c.server_lines << log;
    EXPECT_EQ(log.find("mDNS service registered"), std::string::npos) << log;
    EXPECT_EQ(log.find("mDNS service unregistered"), std::string::npos) << log;
  }
}

}  // namespace
