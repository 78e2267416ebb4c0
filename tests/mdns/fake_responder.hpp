// A recording MdnsResponder for tests: remembers every call and can be told
// to refuse the description or the registration. Sends nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mdns/responder.hpp"

namespace ormelk::mdns::test {

// Each logged call goes into calls under the mutex before its refuse_ text is checked, so a
// refused call still shows up there. Without a refusal, describe returns what describe_service
// builds and register_service stores a copy.
class FakeResponder : public MdnsResponder {
 public:
  ServiceDescription describe(std::string service_type, std::string instance_name,
                              std::string host_name, std::uint16_t port,
                              std::vector<TxtProperty> txt, bool auto_addresses) override {
    record("describe");
    if (refuse_describe) throw MdnsResponderError(*refuse_describe);
    return describe_service(std::move(service_type), std::move(instance_name), std::move(host_name),
                            port, std::move(txt), auto_addresses);
  }
  void register_service(const ServiceDescription& service) override {
    record("register");
    if (refuse_register) throw MdnsResponderError(*refuse_register);
    // record() has already released this non-recursive mutex; taking the lock before calling it
    // would deadlock.
    std::lock_guard lock(mutex);
    registered.push_back(service);
  }
  // The name is part of the log entry, as in "unregister a.local.", and registered keeps its
  // element.
  void unregister_service(const std::string& full_name) override {
    record("unregister " + full_name);
    if (refuse_unregister) throw MdnsResponderError(*refuse_unregister);
  }
  void shutdown() override { record("shutdown"); }
  std::size_t interfaces_in_use() const override { return interfaces; }

  // Returns a copy, so the caller can inspect it while other threads go on recording.
  std::vector<std::string> calls_so_far() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // Read without the mutex, so set them before other threads call in. Only presence is tested: an
  // empty text refuses too.
  std::optional<std::string> refuse_describe, refuse_register, refuse_unregister;
  std::size_t interfaces = 1;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<ServiceDescription> registered;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

}  // namespace ormelk::mdns::test
