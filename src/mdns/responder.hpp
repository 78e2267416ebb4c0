// The mDNS responder as the announcement sees it: a running responder that
// describes, registers and withdraws DNS-SD services. The real one
// (udp_responder.hpp) runs on its own thread; tests use a recording fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ormelk::mdns {

// The responder's refusal; what() is the responder's text.
class MdnsResponderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TxtProperty {
  std::string key;
  std::string value;
  bool operator==(const TxtProperty&) const = default;
};

// A service as the responder will announce it.
struct ServiceDescription {
  std::string service_type;   // e.g. "_ormelk._tcp.local."
  std::string instance_name;  // one DNS label, as given
  std::string host_name;      // e.g. "BUILD7.local."
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;  // in announcement order
  bool auto_addresses = true;    // publish the interfaces' addresses

  // The instance name, a dot and the service type.
  std::string full_name() const { return instance_name + "." + service_type; }
  bool operator==(const ServiceDescription&) const = default;
};

// Checks a service against what the responder can announce and gives its
// description. Throws MdnsResponderError naming the fault.
ServiceDescription describe_service(std::string service_type, std::string instance_name,
                                    std::string host_name, std::uint16_t port,
                                    std::vector<TxtProperty> txt, bool auto_addresses);

// The TXT record's wire form (RFC 6763): each property as one
// length-prefixed "key=value" string, in order.
std::string encode_txt(const std::vector<TxtProperty>& txt);

// A running responder. Every operation may be called from any thread and
// throws MdnsResponderError with the responder's text on failure.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  virtual ServiceDescription describe(std::string service_type, std::string instance_name,
                                      std::string host_name, std::uint16_t port,
                                      std::vector<TxtProperty> txt, bool auto_addresses) = 0;
  // Returns once the responder has taken the service; announcing goes on
  // in the background.
  virtual void register_service(const ServiceDescription& service) = 0;
  // Asks for the withdrawal (goodbyes) of a registered service without
  // waiting for it.
  virtual void unregister_service(const std::string& full_name) = 0;
  // The number of network interfaces it announces on now (0 on a machine
  // with loopback only); it follows them as they come and go.
  virtual std::size_t interfaces_in_use() const = 0;
  // Withdraws everything still registered and stops. Idempotent.
  virtual void shutdown() = 0;
};

// Starts a responder; throws MdnsResponderError when it cannot be started.
using ResponderStarter = std::function<std::shared_ptr<MdnsResponder>()>;

}  // namespace ormelk::mdns
