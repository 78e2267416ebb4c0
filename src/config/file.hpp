// Reading and writing the configuration file.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "config/config.hpp"

namespace ormelk::config {

// Loads the configuration file at `path` ("~" expanded first): checks that it
// exists (else Config "Configuration file not found: {path}"), reads it (Io;
// also for a folder and for text that is not UTF-8), parses and decodes it
// (TomlParse) and folds the older [ai] form. Synchronous; no logging; no lock.
Config load_config(const std::filesystem::path& path);

// The whole record as TOML text in the saved layout: top-level values
// (storage, an empty watch array when there are no entries, data_dir), then
// [server], the [[watch]] tables, [ai], the four [scheduler.*] tables and
// [ephemeral]; absent optional members and the older [ai] keys are left out.
// Throws Config "Failed to serialize config: {}" for text that is not UTF-8
// or an integer TOML cannot hold.
std::string serialize_config(const Config& config);

// Replaces the file at `path` (no "~" expansion) with serialize_config's
// text, atomically: a temporary file in the same folder is written, flushed
// to disk and renamed over the target, so a failed save leaves the old file
// as it was. The file written has mode 0600, also where the file it replaces
// had a wider one. A symbolic link is followed and its target replaced. A missing folder is not created
// (Io). Synchronous; no logging; takes no lock itself.
void save_config(const std::filesystem::path& path, const Config& config);

// The one process-wide lock of the configuration file. Code that changes the
// file holds it from its load_config to its save_config, so that concurrent
// changes cannot interleave or lose one another. Never hold it across a
// suspension point.
std::mutex& config_file_mutex();

}  // namespace ormelk::config
