// Announcing this service over mDNS / DNS-SD: what is announced, the
// registration that starts a responder for it, and its withdrawal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mdns/responder.hpp"

namespace ormelk::mdns {

inline constexpr std::string_view kServiceType = "_ormelk._tcp.local.";

// The values announced beside the address.
struct MdnsServiceInfo {
  std::string version;
  std::string uuid;
  std::string hostname;             // without ".local."
  std::optional<std::string> name;  // the configured instance name
  std::uint64_t project_count = 0;
  bool api_key_required = false;
};

// The running responder together with the full name of the registered
// service. Releasing the handle shuts its responder down (the goodbyes of
// whatever is still registered go out first).
class MdnsHandle {
 public:
  MdnsHandle(std::shared_ptr<MdnsResponder> responder, std::string full_name)
      : responder_(std::move(responder)), full_name_(std::move(full_name)) {}
  MdnsHandle(MdnsHandle&&) noexcept = default;
  MdnsHandle& operator=(MdnsHandle&& other) noexcept;
  MdnsHandle(const MdnsHandle&) = delete;
  MdnsHandle& operator=(const MdnsHandle&) = delete;
  ~MdnsHandle();

  MdnsResponder& responder() const { return *responder_; }
  const std::string& full_name() const { return full_name_; }

 private:
  void release() noexcept;

  std::shared_ptr<MdnsResponder> responder_;
  std::string full_name_;
};

// The TXT properties in announcement order: version, uuid, hostname,
// api_key_required, projects, and name only when present.
std::vector<TxtProperty> txt_properties(const MdnsServiceInfo& info);

// "Ormelk-{host}-{first 8 bytes of the UUID}" (the whole UUID when shorter).
std::string default_instance_name(std::string_view host, std::string_view uuid);

// The announced label of this computer's host name (platform::host_label of
// platform::machine_host_name()).
std::string local_hostname();

// The real responder (udp_responder.hpp).
std::shared_ptr<MdnsResponder> start_default_responder();

// Starts a responder with `start` and registers the service under
// `instance_name` on `port`. Gives the handle, or the message
// "Failed to create mDNS daemon: …", "Failed to create service info: …" or
// "Failed to register mDNS service: …". Logs INFO "mDNS service registered:
// {} on port {}" on success. May block briefly (thread and socket start).
std::variant<MdnsHandle, std::string> register_mdns_service(
    std::string instance_name, std::uint16_t port, MdnsServiceInfo info,
    const ResponderStarter& start = start_default_responder);

// Asks the handle's responder to withdraw the service, without waiting;
// logs INFO "mDNS service unregistered" or WARN "Failed to unregister mDNS
// service: {}". Never throws.
void unregister_mdns_service(const MdnsHandle& handle);

}  // namespace ormelk::mdns
