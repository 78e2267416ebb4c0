// This computer's host name, and the label under which mDNS announces it.
// The announcement and the Host check of the HTTP API both use these, so a
// name the service announces is a name it serves.
#pragma once

#include <optional>
#include <string>

namespace ormelk::platform {

// The host name as gethostname() gives it (possibly with a domain, as in
// "box.example.com"); none when it cannot be read or is empty.
std::optional<std::string> machine_host_name();

// The label announced for a host name: the text before its first "."
// ("box" for "box.example.com", announced as "box.local"); "unknown" when
// the name is absent, the label is empty or not valid UTF-8.
std::string host_label(const std::optional<std::string>& raw);

}  // namespace ormelk::platform
