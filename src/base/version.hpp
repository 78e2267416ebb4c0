// The service's version, set by the build from the project version in
// CMakeLists.txt: what --version prints, /health answers and mDNS announces.
#pragma once

#include <string_view>

namespace ormelk::base {

inline constexpr std::string_view kServiceVersion = ORMELK_VERSION;

}  // namespace ormelk::base
