#include "mdns/udp_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "mdns/engine.hpp"

namespace ormelk::mdns {

namespace {

constexpr std::string_view kTarget = "ormelk::mdns";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr char kGroupText[] = "224.0.0.251";
constexpr auto kRescanEvery = std::chrono::seconds(5);
constexpr int kMaxPollMs = 1000;
// A packet that crossed no router arrives with the TTL it was sent with;
// mDNS senders use 255.
constexpr int kLinkTtl = 255;
constexpr std::size_t kPacketBytes = 9000;
constexpr auto kRegisterWait = std::chrono::seconds(5);

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

using Ipv6 = std::array<std::uint8_t, 16>;

// One interface as getifaddrs reports it.
struct InterfaceInfo {
  unsigned index = 0;
  std::string name;
  std::vector<std::uint32_t> ipv4;      // network byte order
  std::vector<std::uint32_t> netmasks;  // of each ipv4 address
  std::vector<Ipv6> ipv6;               // without link-local ones
  bool operator==(const InterfaceInfo&) const = default;

  // True when `source` lies in one of the interface's IPv4 subnets.
  bool on_subnet(std::uint32_t source) const {
    for (std::size_t i = 0; i < ipv4.size(); ++i) {
      if ((source & netmasks[i]) == (ipv4[i] & netmasks[i])) return true;
    }
    return false;
  }
};

// The up, multicast-capable interfaces that have an IPv4 address, by index.
std::map<unsigned, InterfaceInfo> read_interfaces() {
  std::map<unsigned, InterfaceInfo> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    base::log_debug(kTarget, "getifaddrs failed: {}", errno_text(errno));
    return result;
  }
  std::map<std::string, InterfaceInfo> by_name;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_MULTICAST)) continue;
    InterfaceInfo& info = by_name[it->ifa_name];
    info.name = it->ifa_name;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::uint32_t mask = 0xFFFFFFFF;
      if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
        mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
      }
      info.ipv4.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
      info.netmasks.push_back(mask);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&address)) continue;
      Ipv6 bytes;
      std::memcpy(bytes.data(), &address, bytes.size());
      info.ipv6.push_back(bytes);
    }
  }
  ::freeifaddrs(list);
  for (auto& [name, info] : by_name) {
    info.index = ::if_nametoindex(name.c_str());
    if (info.index == 0 || info.ipv4.empty()) continue;
    // Sorted by address, each mask staying with its address.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < info.ipv4.size(); ++i) {
      pairs.emplace_back(info.ipv4[i], info.netmasks[i]);
    }
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      info.ipv4[i] = pairs[i].first;
      info.netmasks[i] = pairs[i].second;
    }
    std::sort(info.ipv6.begin(), info.ipv6.end());
    result.emplace(info.index, std::move(info));
  }
  return result;
}

// The UDP socket of one interface: bound to port 5353, member of the mDNS
// group on that interface only, sending through it. Throws std::system_error.
int open_socket(const InterfaceInfo& info) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  auto option = [fd](int level, int name, const void* value, socklen_t size, const char* what) {
    if (::setsockopt(fd, level, name, value, size) != 0) {
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::system_category(), what);
    }
  };
  int on = 1;
  int off = 0;
  int ttl = 255;
  option(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "SO_REUSEADDR");
  option(SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on), "SO_REUSEPORT");
  sockaddr_in bind_address{};
  bind_address.sin_family = AF_INET;
  bind_address.sin_port = htons(kMdnsPort);
  bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_address), sizeof(bind_address)) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::system_category(), "bind");
  }
  ip_mreqn group{};
  ::inet_pton(AF_INET, kGroupText, &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(info.index);
  option(IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off), "IP_MULTICAST_ALL");
  option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group), "IP_ADD_MEMBERSHIP");
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(info.index);
  out.imr_address.s_addr = info.ipv4.front();
  option(IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out), "IP_MULTICAST_IF");
  option(IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "IP_MULTICAST_TTL");
  option(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl), "IP_TTL");
  option(IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on), "IP_MULTICAST_LOOP");
  option(IPPROTO_IP, IP_PKTINFO, &on, sizeof(on), "IP_PKTINFO");
  option(IPPROTO_IP, IP_RECVTTL, &on, sizeof(on), "IP_RECVTTL");
  return fd;
}

// The engine and socket of one interface. Owned by the worker thread.
class Link {
 public:
  Link(InterfaceInfo info, int fd)
      : info_(std::move(info)),
        fd_(fd),
        engine_(info_.name, LinkAddresses{info_.ipv4, info_.ipv6}, std::random_device{}()) {}
  ~Link() { ::close(fd_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const InterfaceInfo& info() const { return info_; }
  int fd() const { return fd_; }
  LinkEngine& engine() { return engine_; }

  // Hands one received datagram to the engine when it comes from this
  // link (RFC 6762 sections 5.5 and 11): from an address of one of the
  // interface's subnets, or with the TTL of a packet no router forwarded.
  // Anything else (a query routed from elsewhere) is dropped unread; and
  // only a source on a subnet may get a unicast answer, which would be
  // routed otherwise. So the responder cannot be made to send answers off
  // the link. `direct` says it was sent to our address, not the group.
  void input(const unsigned char* packet, std::size_t size, const sockaddr_in& from,
             std::optional<int> ttl, bool direct) {
    std::uint32_t source = from.sin_addr.s_addr;
    bool on_subnet = info_.on_subnet(source);
    if (!on_subnet && ttl != kLinkTtl) {
      base::log_trace(kTarget, "mDNS packet from off-link {} on {} dropped", address_text(source),
                      info_.name);
      return;
    }
    engine_.input({packet, size}, source, ntohs(from.sin_port), on_subnet, Clock::now(), direct);
  }

  // Does what is due and sends every packet the engine has made.
  void flush() {
    engine_.advance(Clock::now());
    for (const Datagram& datagram : engine_.take_output()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(datagram.port);
      if (datagram.address == 0) {
        ::inet_pton(AF_INET, kGroupText, &to.sin_addr);
      } else {
        to.sin_addr.s_addr = datagram.address;
      }
      if (::sendto(fd_, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        base::log_debug(kTarget, "mDNS send on {} failed: {}", info_.name, errno_text(errno));
      } else {
        base::log_trace(kTarget, "mDNS sent {} bytes on {} to {}:{}", datagram.bytes.size(),
                        info_.name, address_text(to.sin_addr.s_addr), datagram.port);
      }
    }
  }

  // Goodbyes for every service still announced, sent now.
  void goodbye() {
    engine_.remove_all(Clock::now());
    flush();
  }

  // Milliseconds until the engine next has work, at most `cap`.
  int sleep_ms(int cap) const {
    auto due = engine_.next_due();
    if (due == Clock::time_point::max()) return cap;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, cap));
  }

 private:
  static std::string address_text(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    ::inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
  }

  InterfaceInfo info_;
  int fd_;
  LinkEngine engine_;
};

struct RegisterCommand {
  ServiceDescription service;
  std::shared_ptr<std::promise<std::string>> reply;  // empty text: accepted
};
struct UnregisterCommand {
  std::string full_name;
};
struct StopCommand {};
using Command = std::variant<RegisterCommand, UnregisterCommand, StopCommand>;

class UdpResponder final : public MdnsResponder {
 public:
  UdpResponder() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw MdnsResponderError("eventfd: " + errno_text(errno));
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      ::close(wake_fd_);
      throw MdnsResponderError(std::string("thread: ") + error.what());
    }
  }

  ~UdpResponder() override {
    shutdown();
    ::close(wake_fd_);
  }

  ServiceDescription describe(std::string service_type, std::string instance_name,
                              std::string host_name, std::uint16_t port,
                              std::vector<TxtProperty> txt, bool auto_addresses) override {
    return describe_service(std::move(service_type), std::move(instance_name), std::move(host_name),
                            port, std::move(txt), auto_addresses);
  }

  void register_service(const ServiceDescription& service) override {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    push(RegisterCommand{service, reply});
    if (answer.wait_for(kRegisterWait) != std::future_status::ready) {
      throw MdnsResponderError("the responder did not answer");
    }
    std::string error = answer.get();
    if (!error.empty()) throw MdnsResponderError(error);
  }

  void unregister_service(const std::string& full_name) override {
    push(UnregisterCommand{full_name});
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        closed_ = true;
        commands_.push_back(StopCommand{});
      }
    }
    wake();
    std::lock_guard join_lock(join_mutex_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

 private:
  void push(Command command) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) throw MdnsResponderError("the responder has stopped");
      commands_.push_back(std::move(command));
    }
    wake();
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  void run() {
    try {
      loop();
    } catch (const std::exception& error) {
      base::log_error(kTarget, "mDNS responder stopped: {}", error.what());
    }
    for (auto& [index, link] : links_) link->goodbye();
    links_.clear();
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left.swap(commands_);
    }
    for (auto& command : left) {
      if (auto* reg = std::get_if<RegisterCommand>(&command)) {
        reg->reply->set_value("the responder has stopped");
      }
    }
  }

  void loop() {
    auto next_scan = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    std::vector<unsigned char> packet(kPacketBytes);
    while (true) {
      if (!take_commands()) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= next_scan) {
        rescan();
        next_scan = now + kRescanEvery;
      }
      int timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - now).count());
      for (auto& [index, link] : links_) {
        link->flush();
        timeout = link->sleep_ms(timeout);
      }
      timeout = std::clamp(timeout, 0, kMaxPollMs);

      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (auto& [index, link] : links_) fds.push_back(pollfd{link->fd(), POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR)
        throw std::system_error(errno, std::system_category(), "poll");
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) receive(fds[i].fd, packet);
      }
    }
  }

  // Reads what has arrived on one socket and hands each datagram to the
  // link of the interface it came in on.
  void receive(int fd, std::vector<unsigned char>& packet) {
    for (int count = 0; count < 64; ++count) {
      sockaddr_in from{};
      iovec iov{packet.data(), packet.size()};
      alignas(
          cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof(from);
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
      if (size <= 0) return;
      if (message.msg_flags & MSG_TRUNC) continue;
      unsigned index = 0;
      bool direct = false;
      std::optional<int> ttl;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof(info));
          index = static_cast<unsigned>(info.ipi_ifindex);
          direct = !IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
          int value = 0;
          std::memcpy(&value, CMSG_DATA(c), sizeof(value));
          ttl = value;
        }
      }
      auto it = links_.find(index);
      if (it == links_.end() || message.msg_namelen < sizeof(from)) continue;
      it->second->input(packet.data(), static_cast<std::size_t>(size), from, ttl, direct);
    }
  }

  // Applies the queued commands; false once asked to stop.
  bool take_commands() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
    }
    bool keep_running = true;
    for (auto& command : batch) {
      if (auto* reg = std::get_if<RegisterCommand>(&command)) {
        if (!keep_running) {
          reg->reply->set_value("the responder has stopped");
          continue;
        }
        std::string full = reg->service.full_name();
        if (services_.count(full)) {
          reg->reply->set_value("the service " + full + " is already registered");
          continue;
        }
        for (auto& [index, link] : links_) {
          link->engine().add_service(reg->service, Clock::now());
        }
        services_.emplace(full, reg->service);
        reg->reply->set_value({});
      } else if (auto* unreg = std::get_if<UnregisterCommand>(&command)) {
        if (services_.erase(unreg->full_name) == 0) {
          base::log_debug(kTarget, "mDNS withdrawal of unknown service {}", unreg->full_name);
        }
        for (auto& [index, link] : links_) {
          link->engine().remove_service(unreg->full_name, Clock::now());
          link->flush();
        }
      } else {
        keep_running = false;
      }
    }
    return keep_running;
  }

  // Follows the interfaces: a changed or vanished one says goodbye and is
  // dropped, a new or changed one gets a socket and every service.
  void rescan() {
    auto current = read_interfaces();
    for (auto it = links_.begin(); it != links_.end();) {
      auto found = current.find(it->first);
      if (found != current.end() && found->second == it->second->info()) {
        ++it;
        continue;
      }
      base::log_debug(kTarget, "mDNS interface {} changed", it->second->info().name);
      it->second->goodbye();
      it = links_.erase(it);
    }
    for (auto& [index, info] : current) {
      if (links_.count(index)) continue;
      try {
        int fd = open_socket(info);
        auto link = std::make_unique<Link>(info, fd);
        for (const auto& [name, service] : services_) {
          link->engine().add_service(service, Clock::now());
        }
        base::log_debug(kTarget, "mDNS responder on {}", info.name);
        links_.emplace(index, std::move(link));
        failed_.erase(info.name);
      } catch (const std::system_error& error) {
        if (failed_.insert(info.name).second) {
          base::log_warn(kTarget, "mDNS responder cannot use {}: {}", info.name, error.what());
        }
      }
    }
  }

  int wake_fd_ = -1;
  std::thread worker_;
  std::mutex join_mutex_;

  std::mutex mutex_;  // guards commands_ and closed_
  std::deque<Command> commands_;
  bool closed_ = false;

  // Worker thread only.
  std::map<unsigned, std::unique_ptr<Link>> links_;
  std::map<std::string, ServiceDescription> services_;
  std::set<std::string> failed_;
};

}  // namespace

std::shared_ptr<MdnsResponder> start_udp_responder() { return std::make_shared<UdpResponder>(); }

}  // namespace ormelk::mdns
