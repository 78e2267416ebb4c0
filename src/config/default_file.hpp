// The commented default configuration file written by --init.
#pragma once

#include <filesystem>
#include <string_view>

namespace ormelk::config {

// The exact text of the default file (72 lines, 1927 bytes).
extern const std::string_view kDefaultConfigText;

// Writes the default file at `config_path` ("~" expanded first) unless
// something exists there already (WARN "Config file already exists: {}",
// nothing changed). Missing folders are created with mode 0700; the file is
// created exclusively with mode 0600 (INFO "Created default config at: {}").
// On a failure the file this call created is removed and Io is thrown;
// folders created before it stay.
void write_default_config(const std::filesystem::path& config_path);

}  // namespace ormelk::config
