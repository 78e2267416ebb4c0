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
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "mdns/engine.h"

namespace ormelk::mdns {

namespace {

constexpr std::string_view kTarget = "ormelk::mdns";
constexpr std::uint16_t kMdnsPort = 5353;
constexpr char kGroupText[] = "224.0.0.251";
constexpr char kEnumerationName[] = "_services._dns-sd._udp.local.";
// Record lifetimes recommended by RFC 6762 section 10.
constexpr unsigned long kHostTtl = 120;
constexpr unsigned long kServiceTtl = 4500;
constexpr auto kRescanEvery = std::chrono::seconds(5);
constexpr int kMaxPollMs = 1000;
constexpr int kMinPollMs = 5;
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
  std::vector<std::uint32_t> ipv4;  // network byte order
  std::vector<Ipv6> ipv6;           // without link-local ones
  bool operator==(const InterfaceInfo&) const = default;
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
      info.ipv4.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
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
    std::sort(info.ipv4.begin(), info.ipv4.end());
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
  // The source address is set too: the engine knows its own looped-back
  // packets by it.
  ip_mreqn out{};
  out.imr_ifindex = static_cast<int>(info.index);
  out.imr_address.s_addr = info.ipv4.front();
  option(IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out), "IP_MULTICAST_IF");
  option(IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "IP_MULTICAST_TTL");
  option(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl), "IP_TTL");
  option(IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on), "IP_MULTICAST_LOOP");
  option(IPPROTO_IP, IP_PKTINFO, &on, sizeof(on), "IP_PKTINFO");
  return fd;
}

struct ServiceRecords {
  ormelk_mdns_record* ptr = nullptr;
  ormelk_mdns_record* srv = nullptr;
  ormelk_mdns_record* txt = nullptr;
  std::string service_type;
  std::string host_name;
};

// Records shared by several services (the host's addresses, a type's
// enumeration entry), withdrawn with the last service that uses them.
struct SharedRecords {
  std::vector<ormelk_mdns_record*> records;
  int users = 0;
};

// The records and socket of one interface. Owned by the worker thread.
class Link {
 public:
  Link(InterfaceInfo info, int fd) : info_(std::move(info)), fd_(fd) {
    engine_ = ormelk_mdns_engine_new(info_.ipv4.front(), &Link::on_conflict, this);
    if (!engine_) {
      ::close(fd_);
      throw std::system_error(ENOMEM, std::system_category(), "mDNS engine");
    }
  }
  ~Link() {
    ormelk_mdns_engine_free(engine_);
    ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const InterfaceInfo& info() const { return info_; }
  int fd() const { return fd_; }

  void add_service(const ServiceDescription& service) {
    std::string full = service.full_name();
    if (services_.count(full)) return;
    ServiceRecords records;
    records.service_type = service.service_type;
    records.host_name = service.host_name;
    std::string txt = encode_txt(service.txt);
    records.ptr =
        ormelk_mdns_add_ptr(engine_, service.service_type.c_str(), full.c_str(), kServiceTtl);
    records.srv = ormelk_mdns_add_srv(engine_, full.c_str(), service.host_name.c_str(),
                                      service.port, kHostTtl);
    records.txt = ormelk_mdns_add_txt(engine_, full.c_str(),
                                      reinterpret_cast<const unsigned char*>(txt.data()),
                                      static_cast<std::uint16_t>(txt.size()), kServiceTtl);
    SharedRecords& type = types_[service.service_type];
    if (type.users++ == 0) {
      type.records.push_back(ormelk_mdns_add_ptr(engine_, kEnumerationName,
                                                 service.service_type.c_str(), kServiceTtl));
    }
    SharedRecords& host = hosts_[service.host_name];
    if (host.users++ == 0) {
      for (std::uint32_t address : info_.ipv4) {
        host.records.push_back(
            ormelk_mdns_add_a(engine_, service.host_name.c_str(), address, kHostTtl));
      }
      for (const Ipv6& address : info_.ipv6) {
        host.records.push_back(
            ormelk_mdns_add_aaaa(engine_, service.host_name.c_str(), address.data(), kHostTtl));
      }
    }
    services_.emplace(std::move(full), std::move(records));
  }

  // Withdraws one service: its records go out once more with TTL 0.
  void remove_service(const std::string& full_name) {
    auto it = services_.find(full_name);
    if (it == services_.end()) return;
    ServiceRecords records = std::move(it->second);
    services_.erase(it);
    for (ormelk_mdns_record* record : {records.ptr, records.srv, records.txt}) done(record);
    release(types_, records.service_type);
    release(hosts_, records.host_name);
  }

  // Hands one received datagram to the engine.
  void input(const unsigned char* packet, std::size_t size, const sockaddr_in& from) {
    ormelk_mdns_engine_input(engine_, packet, size, from.sin_addr.s_addr, ntohs(from.sin_port));
  }

  // Sends every packet that is due now.
  void flush() {
    std::array<unsigned char, kPacketBytes> buffer;
    for (int guard = 0; guard < 256; ++guard) {
      std::size_t size = 0;
      std::uint32_t ip = 0;
      std::uint16_t port = 0;
      if (!ormelk_mdns_engine_output(engine_, buffer.data(), buffer.size(), &size, &ip, &port)) {
        return;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = ip;
      to.sin_port = port;
      if (::sendto(fd_, buffer.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        base::log_debug(kTarget, "mDNS send on {} failed: {}", info_.name, errno_text(errno));
      } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
        base::log_trace(kTarget, "mDNS sent {} bytes on {} to {}:{}", size, info_.name, text,
                        ntohs(port));
      }
    }
  }

  // Goodbyes for every record still published, sent now.
  void goodbye() {
    ormelk_mdns_engine_shutdown(engine_);
    flush();
  }

  int sleep_ms() const { return static_cast<int>(ormelk_mdns_engine_sleep_ms(engine_)); }

 private:
  void done(ormelk_mdns_record* record) {
    if (record) ormelk_mdns_record_done(engine_, record);
  }

  void release(std::map<std::string, SharedRecords>& table, const std::string& key) {
    auto it = table.find(key);
    if (it == table.end() || --it->second.users > 0) return;
    for (ormelk_mdns_record* record : it->second.records) done(record);
    table.erase(it);
  }

  // The engine drops a unique record that another host owns; forget it.
  static void on_conflict(const char* name, int type, void* arg) {
    auto* self = static_cast<Link*>(arg);
    std::string text = name ? name : "";
    base::log_warn(kTarget, "mDNS name conflict on {}: {} (record type {})", self->info_.name, text,
                   type);
    auto it = self->services_.find(text);
    if (it == self->services_.end()) return;
    if (type == 33) it->second.srv = nullptr;
    if (type == 16) it->second.txt = nullptr;
  }

  InterfaceInfo info_;
  int fd_;
  ormelk_mdns_engine* engine_ = nullptr;
  std::map<std::string, ServiceRecords> services_;
  std::map<std::string, SharedRecords> types_;
  std::map<std::string, SharedRecords> hosts_;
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
        timeout = std::min(timeout, link->sleep_ms());
      }
      timeout = std::clamp(timeout, kMinPollMs, kMaxPollMs);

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
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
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
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof(info));
          index = static_cast<unsigned>(info.ipi_ifindex);
        }
      }
      auto it = links_.find(index);
      if (it == links_.end()) continue;
      it->second->input(packet.data(), static_cast<std::size_t>(size), from);
      it->second->flush();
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
        for (auto& [index, link] : links_) link->add_service(reg->service);
        services_.emplace(full, reg->service);
        reg->reply->set_value({});
      } else if (auto* unreg = std::get_if<UnregisterCommand>(&command)) {
        if (services_.erase(unreg->full_name) == 0) {
          base::log_debug(kTarget, "mDNS withdrawal of unknown service {}", unreg->full_name);
        }
        for (auto& [index, link] : links_) {
          link->remove_service(unreg->full_name);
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
        for (const auto& [name, service] : services_) link->add_service(service);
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

std::shared_ptr<MdnsResponder> start_udp_responder() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { ormelk_mdns_quiet_library_log(); });
  return std::make_shared<UdpResponder>();
}

}  // namespace ormelk::mdns
