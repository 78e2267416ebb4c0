// This computer's host name as the operating system reports it.
#pragma once

#include <optional>
#include <string>

namespace ormelk::platform {

// None when it cannot be read or is empty. The bytes are as reported (not
// checked for UTF-8, not cut at the first ".").
std::optional<std::string> host_name();

}  // namespace ormelk::platform
