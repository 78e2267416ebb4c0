// Golden files of exact prompt bytes, kept under tests/ai/golden/.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace ormelk::testing {

inline std::string golden(const std::string& name) {
  return read_file(std::string(ORMELK_SOURCE_DIR) + "/tests/ai/golden/" + name);
}

}  // namespace ormelk::testing
