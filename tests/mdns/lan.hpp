// A small local network for mDNS tests: two network namespaces made with
// `ip netns` and joined by a veth pair, the service's side 10.77.0.1/24 and
// the neighbour's 10.77.0.2/24 with an off-link address 10.88.0.2 behind it
// (the service's side routes 10.88.0.0/24 through the neighbour). Code of
// this process enters a namespace on a thread of its own (setns), so a
// responder started there, and a socket made there, live in that namespace.
// Nothing leaves the namespaces; they are deleted with the Lan.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mdns/wire.hpp"
#include "support/process.hpp"

namespace ormelk::mdns::lan {

inline constexpr char kServiceAddress[] = "10.77.0.1";
inline constexpr char kNeighbourAddress[] = "10.77.0.2";
inline constexpr char kOffLinkAddress[] = "10.88.0.2";
inline constexpr char kGroup[] = "224.0.0.251";
inline constexpr std::uint16_t kMdnsPort = 5353;

// The absolute path of a system tool, or empty.
inline std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

inline std::uint32_t ipv4(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// Runs `work` on a thread that has entered the namespace at `path`.
template <class F>
auto in_namespace(const std::string& path, F work) -> decltype(work()) {
  using Result = decltype(work());
  std::optional<Result> result;
  std::exception_ptr failure;
  std::thread([&] {
    try {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot enter " + path);
      }
      ::close(fd);
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// One datagram as a socket received it.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint32_t source = 0;  // network byte order
  std::uint16_t port = 0;    // host byte order
  std::optional<wire::Message> message;
};

// A UDP socket in one namespace. Closed with the object.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void send(const std::vector<std::uint8_t>& bytes, const char* address,
            std::uint16_t port = kMdnsPort) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ipv4(address);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }

  // The next datagram, or nullopt once `deadline` has passed.
  std::optional<Received> receive(std::chrono::steady_clock::time_point deadline) const {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left < 0) left = 0;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready <= 0) {
        if (left == 0) return std::nullopt;
        continue;
      }
      Received r;
      r.bytes.resize(9000);
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      ssize_t n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0) continue;
      r.bytes.resize(static_cast<std::size_t>(n));
      r.source = from.sin_addr.s_addr;
      r.port = ntohs(from.sin_port);
      r.message = wire::parse(r.bytes);
      return r;
    }
  }

  // Receives until `match` accepts a datagram; nullopt at the deadline.
  std::optional<Received> wait_for(const std::function<bool(const Received&)>& match,
                                   std::chrono::steady_clock::duration within) const {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (auto r = receive(deadline)) {
      if (match(*r)) return r;
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

struct SocketOptions {
  const char* bind_address = "0.0.0.0";
  std::uint16_t port = kMdnsPort;
  bool join_group = true;
  const char* interface_address = kNeighbourAddress;  // multicast goes out here
};

// A socket made inside the current namespace; throws on failure.
inline Socket make_socket(const SocketOptions& options) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  Socket socket(fd);
  int on = 1, off = 0, ttl = 255;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(options.port);
  at.sin_addr.s_addr = ipv4(options.bind_address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  // Only what this socket asked for: no multicast of other sockets' groups.
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
  ip_mreqn out{};
  out.imr_address.s_addr = ipv4(options.interface_address);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
  if (options.join_group) {
    ip_mreqn group{};
    group.imr_multiaddr.s_addr = ipv4(kGroup);
    group.imr_address.s_addr = ipv4(options.interface_address);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
      throw std::runtime_error(std::string("IP_ADD_MEMBERSHIP: ") + std::strerror(errno));
    }
  }
  return socket;
}

// The two namespaces and the veth pair between them. `skip_reason` is set
// when they cannot be made here (not root, no `ip`, no namespaces).
class Lan {
 public:
  Lan() {
    static std::atomic<int> counter{0};
    std::string stem =
        "ormelk-mdns-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    service_ = stem + "-s";
    neighbour_ = stem + "-n";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", service_},
        {"ip", "netns", "add", neighbour_},
        {"ip", "-n", service_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1",
         "netns", neighbour_},
        {"ip", "-n", service_, "addr", "add", "10.77.0.1/24", "dev", "veth0"},
        {"ip", "-n", neighbour_, "addr", "add", "10.77.0.2/24", "dev", "veth1"},
        {"ip", "-n", neighbour_, "addr", "add", "10.88.0.2/32", "dev", "veth1"},
        {"ip", "-n", service_, "link", "set", "veth0", "up"},
        {"ip", "-n", neighbour_, "link", "set", "veth1", "up"},
        {"ip", "-n", service_, "route", "add", "10.88.0.0/24", "via", "10.77.0.2"},
    };
    if (::geteuid() != 0 || tool("ip").empty()) {
      skip_reason = "making network namespaces needs root and iproute2 (ip)";
      return;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::vector<std::string> argv = steps[i];
      argv[0] = tool("ip");
      auto result = testing::run_process(argv);
      if (result.status != 0) {
        skip_reason = "cannot make the test network (" + steps[i][0] + " " + steps[i][1] + " " +
                      steps[i][2] + "...): " + result.err;
        return;
      }
      made_ = true;
    }
  }
  ~Lan() {
    if (!made_) return;
    testing::run_process({tool("ip"), "netns", "del", service_});
    testing::run_process({tool("ip"), "netns", "del", neighbour_});
  }

  std::string service_path() const { return "/var/run/netns/" + service_; }
  std::string neighbour_path() const { return "/var/run/netns/" + neighbour_; }
  const std::string& service_name() const { return service_; }
  const std::string& neighbour_name() const { return neighbour_; }

  // argv run inside one of the namespaces.
  static std::vector<std::string> exec_in(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> out{tool("ip"), "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // Gives the service's namespace a second interface on the same link, as
  // a machine on wired and wireless LAN at once: the neighbour's side
  // becomes a bridge br0 (with the neighbour's addresses) over veth1 and
  // veth3, whose peer veth2 is the service's, left down and without an
  // address. Reverse-path filtering is off on the service's side, which
  // reaches the neighbour through either interface. Gives the failure's
  // text, empty when done.
  std::string join_second_interface() {
    const std::vector<std::vector<std::string>> steps = {
        {"-n", neighbour_, "link", "add", "br0", "type", "bridge"},
        {"-n", neighbour_, "addr", "flush", "dev", "veth1"},
        {"-n", neighbour_, "link", "set", "veth1", "master", "br0"},
        {"-n", neighbour_, "addr", "add", "10.77.0.2/24", "dev", "br0"},
        {"-n", neighbour_, "addr", "add", "10.88.0.2/32", "dev", "br0"},
        {"-n", neighbour_, "link", "set", "br0", "up"},
        {"-n", service_, "link", "add", "veth2", "type", "veth", "peer", "name", "veth3", "netns",
         neighbour_},
        {"-n", neighbour_, "link", "set", "veth3", "master", "br0"},
        {"-n", neighbour_, "link", "set", "veth3", "up"},
    };
    for (const auto& step : steps) {
      std::vector<std::string> argv{tool("ip")};
      argv.insert(argv.end(), step.begin(), step.end());
      auto result = testing::run_process(argv);
      if (result.status != 0)
        return "cannot join a second interface (ip " + step[2] + " " + step[3] +
               "...): " + result.err;
    }
    for (const char* key : {"net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
                            "net.ipv4.conf.veth0.rp_filter=0", "net.ipv4.conf.veth2.rp_filter=0"}) {
      auto result = testing::run_process(exec_in(service_, {tool("sysctl"), "-qw", key}));
      if (result.status != 0) return std::string("cannot set ") + key + ": " + result.err;
    }
    return {};
  }

  Socket neighbour_socket(SocketOptions options = {}) const {
    return in_namespace(neighbour_path(), [&] { return make_socket(options); });
  }

  std::string skip_reason;

 private:
  std::string service_, neighbour_;
  bool made_ = false;
};

}  // namespace ormelk::mdns::lan
