// The generated tiny sentence model put into a temporary HOME's hub cache,
// for end-to-end tests of the built service, and a hub address where
// nothing listens (so the service never reaches out).
#pragma once

#include <filesystem>
#include <string>

namespace ormelk::testing {

// Fills the hub cache below `home` the way a first process does: by
// downloading the generated model's files from a loopback hub that is gone
// when this returns. Reports failures as test failures.
void download_tiny_model(const std::filesystem::path& home);

// A loopback hub address where nothing listens.
std::string dead_hub();

}  // namespace ormelk::testing
