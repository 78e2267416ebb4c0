/*
 * Starts a responder, registers one service with it and ties the responder's lifetime to the
 * returned handle. register_mdns_service starts, describes and registers in that order, and turns
 * a std::exception from any of these steps into a message. unregister_mdns_service only asks for
 * the withdrawal and leaves the responder running; the handle's release is what shuts it down.
 */
#include "mdns/service.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mdns/udp_responder.hpp"
#include "platform/host_name.hpp"

namespace ormelk::mdns {

namespace {
constexpr std::string_view kTarget = "ormelk::mdns";
}

MdnsHandle& MdnsHandle::operator=(MdnsHandle&& other) noexcept {
  if (this != &other) {
    // Shuts down the responder held so far before its pointer is overwritten. Without the
    // self-check above, assigning a handle to itself would stop its own responder.
    release();
    responder_ = std::move(other.responder_);
    full_name_ = std::move(other.full_name_);
  }
  return *this;
}

MdnsHandle::~MdnsHandle() { release(); }

void MdnsHandle::release() noexcept {
  // A moved-from handle holds no responder, so its destructor stops here and the shutdown is left
  // to the new owner.
  if (!responder_) return;
  // An exception leaving this noexcept function would end the program, so a failed shutdown is
  // logged and the pointer is dropped all the same.
  try {
    responder_->shutdown();
  } catch (const std::exception& error) {
    base::log_debug(kTarget, "mDNS responder shutdown failed: {}", error.what());
  }
  responder_.reset();
}

std::vector<TxtProperty> txt_properties(const MdnsServiceInfo& info) {
  std::vector<TxtProperty> txt{
      {"version", info.version},
      {"uuid", info.uuid},
      {"hostname", info.hostname},
      {"api_key_required", info.api_key_required ? "true" : "false"},
      {"projects", std::to_string(info.project_count)},
  };
  if (info.name) txt.push_back({"name", *info.name});
  return txt;
}

std::string default_instance_name(std::string_view host, std::string_view uuid) {
  return fmt::format("Ormelk-{}-{}", host, uuid.substr(0, 8));
}

std::string local_hostname() { return platform::host_label(platform::machine_host_name()); }

std::shared_ptr<MdnsResponder> start_default_responder() { return start_udp_responder(); }

std::variant<MdnsHandle, std::string> register_mdns_service(std::string instance_name,
                                                            std::uint16_t port,
                                                            MdnsServiceInfo info,
                                                            const ResponderStarter& start) {
  std::shared_ptr<MdnsResponder> responder;
  try {
    responder = start();
    // Thrown inside the try so that an empty pointer ends in the same message as a failed start.
    if (!responder) throw MdnsResponderError("no responder");
  } catch (const std::exception& error) {
    return fmt::format("Failed to create mDNS daemon: {}", error.what());
  }
  // A failed description or registration stops the responder again.
  auto fail = [&responder](std::string message) {
    // The temporary handle takes the responder and shuts it down as the lambda returns.
    // `responder` is empty afterwards, so callers must return at once.
    MdnsHandle stopped(std::move(responder), {});
    return message;
  };

  std::vector<TxtProperty> txt = txt_properties(info);
  std::string host_name = fmt::format("{}.local.", info.hostname);
  ServiceDescription service;
  try {
    service = responder->describe(std::string(kServiceType), instance_name, host_name, port,
                                  std::move(txt), true);
  } catch (const std::exception& error) {
    return fail(fmt::format("Failed to create service info: {}", error.what()));
  }
  // Taken from the description the responder gave back, because withdrawal later names the service
  // by this text.
  std::string full_name = service.full_name();
  try {
    responder->register_service(service);
  } catch (const std::exception& error) {
    return fail(fmt::format("Failed to register mDNS service: {}", error.what()));
  }
  base::log_info(kTarget, "mDNS service registered: {} on port {}", instance_name, port);
  return MdnsHandle(std::move(responder), std::move(full_name));
}

void unregister_mdns_service(const MdnsHandle& handle) {
  try {
    // Dereferences the handle's pointer, so the handle must not have been moved from.
    handle.responder().unregister_service(handle.full_name());
    base::log_info(kTarget, "mDNS service unregistered");
  } catch (const std::exception& error) {
    base::log_warn(kTarget, "Failed to unregister mDNS service: {}", error.what());
  }
}

}  // namespace ormelk::mdns
