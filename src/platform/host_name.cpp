/*
 * Reads the system host name and cuts it to its first label.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

#include "base/text.hpp"

namespace ormelk::platform {

std::optional<std::string> machine_host_name() {
  char name[256] = {};
  // The last byte stays zero, so a name cut short is still terminated.
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string host_label(const std::optional<std::string>& raw) {
  if (!raw) return "unknown";
  std::string label = raw->substr(0, raw->find('.'));
  if (label.empty() || !base::is_valid_utf8(label)) return "unknown";
  return label;
}

}  // namespace ormelk::platform
