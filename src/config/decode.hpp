// Decoding of a parsed TOML document into the configuration records.
//
// Rules shared by every record: keys are matched byte for byte; unknown keys
// are skipped whatever their value; keys are taken in document order (by
// source position), so when several values are bad the first in the file is
// reported; a record may be a table, an inline table or an array of its values
// in declaration order (positional form, trailing values defaulted); missing
// members take their defaults. A failure throws ServiceError (TomlParse) whose
// text gives the position, the excerpt of the line, the reason and the key
// path from the root. Pure functions: no file access, no logging.
#pragma once

#include <toml++/toml.h>

#include <string_view>

#include "config/config.hpp"

namespace ormelk::config {

// `source` is the document's text, used only to show the offending line.
// The older [ai] form is kept in the result; load_config folds it.
Config deserialize_config(const toml::table& root, std::string_view source = {});

// Decoders of the scheduler section, each from the value under its key.
SchedulerConfig deserialize_scheduler_config(const toml::node& node, std::string_view source = {});
RankingConfig deserialize_ranking_config(const toml::node& node, std::string_view source = {});
DuplicateCleanupConfig deserialize_duplicate_cleanup_config(const toml::node& node,
                                                            std::string_view source = {});
EmbeddingRefreshConfig deserialize_embedding_refresh_config(const toml::node& node,
                                                            std::string_view source = {});
SkillCleanupConfig deserialize_skill_cleanup_config(const toml::node& node,
                                                    std::string_view source = {});

// Parses `text` as TOML (a leading UTF-8 byte-order mark is skipped) and
// decodes it with deserialize_config. Syntax errors throw TomlParse too.
Config parse_config_text(std::string_view text);

}  // namespace ormelk::config
