#include "mdns/udp_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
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

// A file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string address_text(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}

std::string addresses_text(const std::vector<std::uint32_t>& addresses) {
  std::string out;
  for (std::uint32_t address : addresses) out += (out.empty() ? "" : ", ") + address_text(address);
  return out;
}

// One interface as getifaddrs reports it. Only its IPv4 addresses count:
// the responder speaks IPv4 only, so it announces no AAAA records that no
// IPv6 query of a peer could reach it for.
struct InterfaceInfo {
  unsigned index = 0;
  std::string name;
  std::vector<std::uint32_t> ipv4;      // network byte order
  std::vector<std::uint32_t> netmasks;  // of each ipv4 address
  bool operator==(const InterfaceInfo&) const = default;

  // True when `source` lies in one of the interface's IPv4 subnets.
  bool on_subnet(std::uint32_t source) const {
    for (std::size_t i = 0; i < ipv4.size(); ++i) {
      if ((source & netmasks[i]) == (ipv4[i] & netmasks[i])) return true;
    }
    return false;
  }

  // True when an address of `other` lies in one of this interface's
  // subnets or the other way round: the two are taken to be on one link.
  // Link-local addresses (169.254/16) tell nothing: every link has them.
  bool shares_subnet(const InterfaceInfo& other) const {
    auto link_local = [](std::uint32_t address) {
      return (ntohl(address) & 0xFFFF0000u) == 0xA9FE0000u;
    };
    auto holds = [&](const InterfaceInfo& a, const InterfaceInfo& b) {
      for (std::size_t i = 0; i < a.ipv4.size(); ++i) {
        if (link_local(a.ipv4[i]) || a.netmasks[i] == 0xFFFFFFFFu) continue;
        for (std::uint32_t address : b.ipv4) {
          if ((address & a.netmasks[i]) == (a.ipv4[i] & a.netmasks[i])) return true;
        }
      }
      return false;
    };
    return holds(*this, other) || holds(other, *this);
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
    result.emplace(info.index, std::move(info));
  }
  return result;
}

// The UDP socket of one interface: bound to port 5353, member of the mDNS
// group on that interface only, sending through it. The interface is named
// by its index alone, so the socket keeps working when addresses come and
// go. Throws std::system_error.
Fd open_socket(const InterfaceInfo& info) {
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int fd = socket.get();
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  auto option = [fd](int level, int name, const void* value, socklen_t size, const char* what) {
    if (::setsockopt(fd, level, name, value, size) != 0) {
      throw std::system_error(errno, std::system_category(), what);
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
    throw std::system_error(errno, std::system_category(), "bind");
  }
  ip_mreqn group{};
  ::inet_pton(AF_INET, kGroupText, &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(info.index);
  option(IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off), "IP_MULTICAST_ALL");
  option(IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group), "IP_ADD_MEMBERSHIP");
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(info.index);
  option(IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out), "IP_MULTICAST_IF");
  option(IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "IP_MULTICAST_TTL");
  option(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl), "IP_TTL");
  option(IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on), "IP_MULTICAST_LOOP");
  option(IPPROTO_IP, IP_PKTINFO, &on, sizeof(on), "IP_PKTINFO");
  option(IPPROTO_IP, IP_RECVTTL, &on, sizeof(on), "IP_RECVTTL");
  return socket;
}

// Wakes the worker when an interface or an IPv4 address changes; -1 where
// the kernel refuses (the periodic re-read still follows the changes).
Fd open_change_socket() {
  Fd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.get() < 0) return socket;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    base::log_debug(kTarget, "mDNS cannot follow interface changes at once: {}", errno_text(errno));
    return Fd();
  }
  return socket;
}

// The engine and socket of one interface. Owned by the worker thread.
class Link {
 public:
  Link(InterfaceInfo info, Fd socket, std::uint64_t seed)
      : info_(std::move(info)),
        socket_(std::move(socket)),
        engine_(info_.name, LinkAddresses{info_.ipv4, {}}, seed) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const InterfaceInfo& info() const { return info_; }
  int fd() const { return socket_.get(); }
  LinkEngine& engine() { return engine_; }

  void update(InterfaceInfo info) { info_ = std::move(info); }

  // The host's addresses on this link (of this interface and of those on
  // the same link) changed: the engine says goodbye to the old ones and
  // announces the new ones through the same socket.
  void publish(std::vector<std::uint32_t> addresses) {
    engine_.set_addresses(LinkAddresses{std::move(addresses), {}}, Clock::now());
    flush();
  }

  // Hands one received datagram to the engine when it comes from this
  // link (RFC 6762 sections 5.5 and 11): from an address of one of the
  // interface's subnets, or with the TTL of a packet no router forwarded.
  // Anything else (a query routed from elsewhere) is dropped unread; and
  // only a source on a subnet may get a unicast answer, which would be
  // routed otherwise. So the responder cannot be made to send answers off
  // the link. `direct` says it was sent to our address, not the group.
  // A response sent from this machine (`own_source`: our own packets come
  // back, so do those of our engine on another interface of the same link,
  // and of a system responder here) is no claim on our names: the host
  // records of one machine differ by interface.
  void input(const unsigned char* packet, std::size_t size, const sockaddr_in& from,
             std::optional<int> ttl, bool direct, bool own_source) {
    std::uint32_t source = from.sin_addr.s_addr;
    bool on_subnet = info_.on_subnet(source);
    if (!on_subnet && ttl != kLinkTtl) {
      base::log_trace(kTarget, "mDNS packet from off-link {} on {} dropped", address_text(source),
                      info_.name);
      return;
    }
    if (own_source && size > 2 && (packet[2] & 0x80) != 0) return;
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
      if (::sendto(fd(), datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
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
  InterfaceInfo info_;
  Fd socket_;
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

  std::size_t interfaces_in_use() const override { return links_open_.load(); }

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
    Fd changes = open_change_socket();
    while (true) {
      // The interfaces are known before the first registration is answered.
      auto now = std::chrono::steady_clock::now();
      if (now >= next_scan) {
        rescan();
        next_scan = now + kRescanEvery;
      }
      if (!take_commands()) return;
      int timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_scan - now).count());
      for (auto& [index, link] : links_) {
        link->flush();
        timeout = link->sleep_ms(timeout);
      }
      timeout = std::clamp(timeout, 0, kMaxPollMs);

      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      fds.push_back(pollfd{changes.get(), POLLIN, 0});  // ignored by poll when -1
      for (auto& [index, link] : links_) fds.push_back(pollfd{link->fd(), POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR)
        throw std::system_error(errno, std::system_category(), "poll");
      if (ready <= 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
      }
      if (fds[1].revents & POLLIN) {
        // What changed is read back from getifaddrs: the messages only wake.
        while (::recv(changes.get(), packet.data(), packet.size(), MSG_DONTWAIT) > 0) {
        }
        next_scan = std::chrono::steady_clock::now();
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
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
      it->second->input(packet.data(), static_cast<std::size_t>(size), from, ttl, direct,
                        own_addresses_.count(from.sin_addr.s_addr) > 0);
    }
  }

  // Every interface publishes the addresses of all the interfaces on its
  // link, so that no cache-flush set of the host name sent on a link lacks
  // one of them: peers would drop the others' (RFC 6762 section 10.2).
  // Interfaces with a subnet in common are taken to be on one link.
  void publish_addresses() {
    std::vector<unsigned> indexes;
    for (const auto& [index, link] : links_) indexes.push_back(index);
    // Groups of interfaces on one link, as a union-find over the indexes.
    std::map<unsigned, unsigned> parent;
    for (unsigned index : indexes) parent[index] = index;
    std::function<unsigned(unsigned)> root = [&](unsigned i) {
      return parent[i] == i ? i : parent[i] = root(parent[i]);
    };
    for (std::size_t a = 0; a < indexes.size(); ++a) {
      for (std::size_t b = a + 1; b < indexes.size(); ++b) {
        if (links_.at(indexes[a])->info().shares_subnet(links_.at(indexes[b])->info())) {
          parent[root(indexes[a])] = root(indexes[b]);
        }
      }
    }
    for (unsigned index : indexes) {
      std::vector<std::uint32_t> addresses;
      for (unsigned other : indexes) {
        if (root(other) != root(index)) continue;
        const auto& ipv4 = links_.at(other)->info().ipv4;
        addresses.insert(addresses.end(), ipv4.begin(), ipv4.end());
      }
      std::sort(addresses.begin(), addresses.end());
      addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
      links_.at(index)->publish(std::move(addresses));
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

  // Follows the interfaces: one whose addresses changed keeps its socket
  // and announces the change; a vanished one says goodbye and is dropped;
  // a new one gets a socket and every service.
  void rescan() {
    auto current = read_interfaces();
    for (auto it = links_.begin(); it != links_.end();) {
      const InterfaceInfo& old = it->second->info();
      auto found = current.find(it->first);
      if (found != current.end() && found->second.name == old.name) {
        if (found->second != old) {
          log_address_changes(old, found->second);
          it->second->update(found->second);
        }
        ++it;
        continue;
      }
      base::log_info(kTarget, "mDNS interface {} is gone; its announcements are withdrawn",
                     old.name);
      it->second->goodbye();
      it = links_.erase(it);
    }
    for (auto& [index, info] : current) {
      if (links_.count(index)) continue;
      try {
        std::uint64_t seed = std::random_device{}();
        auto link = std::make_unique<Link>(info, open_socket(info), seed);
        for (const auto& [name, service] : services_) {
          link->engine().add_service(service, Clock::now());
        }
        base::log_info(kTarget, "mDNS responder on {} ({})", info.name, addresses_text(info.ipv4));
        links_.emplace(index, std::move(link));
        failed_.erase(info.name);
      } catch (const std::exception& error) {
        if (failed_.insert(info.name).second) {
          base::log_warn(kTarget, "mDNS responder cannot use {}: {}", info.name, error.what());
        }
      }
    }
    links_open_.store(links_.size());
    own_addresses_.clear();
    for (const auto& [index, info] : current) {
      own_addresses_.insert(info.ipv4.begin(), info.ipv4.end());
    }
    publish_addresses();
  }

  static void log_address_changes(const InterfaceInfo& old, const InterfaceInfo& now) {
    for (std::uint32_t address : now.ipv4) {
      if (std::find(old.ipv4.begin(), old.ipv4.end(), address) == old.ipv4.end()) {
        base::log_info(kTarget, "mDNS interface {}: address {} added", now.name,
                       address_text(address));
      }
    }
    for (std::uint32_t address : old.ipv4) {
      if (std::find(now.ipv4.begin(), now.ipv4.end(), address) == now.ipv4.end()) {
        base::log_info(kTarget, "mDNS interface {}: address {} removed", now.name,
                       address_text(address));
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
  std::set<std::uint32_t> own_addresses_;   // this machine's, of the last re-read
  std::atomic<std::size_t> links_open_{0};  // written by the worker after each re-read
};

}  // namespace

std::shared_ptr<MdnsResponder> start_udp_responder() { return std::make_shared<UdpResponder>(); }

}  // namespace ormelk::mdns
