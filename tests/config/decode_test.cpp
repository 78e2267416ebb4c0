/*
 * Exercises the TOML config decoder by feeding it short documents and comparing either the
 * resulting Config or the ServiceError it throws. Accepted documents go through a table whose rows
 * carry their own check, so a row can compare a whole struct or a single member. Refused ones go
 * through `refusal`, which turns the exception into a value whose kind and message can be
 * examined. The remaining tests pin which bad value is reported first, the masking of control
 * characters, and section decoders called directly on parsed nodes.
 */
#include "config/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/error.hpp"

namespace ormelk::config {
namespace {

using base::ErrorKind;
using base::ServiceError;

// The error a document is refused with (fails the test when it decodes).
ServiceError refusal(const std::string& text) {
  try {
    parse_config_text(text);
  } catch (const ServiceError& error) {
    return error;
  }
  // ADD_FAILURE records the failure without returning, so the function still needs an error to
  // return. The caller's own checks then run against that filler.
  ADD_FAILURE() << "decoded without error:\n" << text;
  return ServiceError::config("no error");
}

TEST(DeserializeConfig, EmptyDocumentGivesTheDefaults) {
  Config config = parse_config_text("");
  // Comparing with Config{} shows that decoding adds nothing, but it would still pass if a default
  // in the struct changed. The literal values below catch that.
  EXPECT_EQ(config, Config{});
  EXPECT_EQ(config.storage, StorageBackend::Db);
  EXPECT_EQ(config.server.host, "127.0.0.1");
  EXPECT_EQ(config.server.port, 19420);
  EXPECT_FALSE(config.server.api_key.has_value());
  EXPECT_TRUE(config.server.mdns_enabled);
  EXPECT_FALSE(config.server.instance_name.has_value());
  EXPECT_TRUE(config.watch.empty());
  EXPECT_EQ(config.ephemeral.max_sessions, 100u);
  EXPECT_EQ(config.ephemeral.max_messages_per_session, 50u);
  EXPECT_EQ(config.data_dir, default_data_dir());
  EXPECT_FALSE(config.ai.provider.has_value());
  EXPECT_TRUE(config.ai.title_generation && config.ai.marker_detection &&
              config.ai.memory_extraction && config.ai.skills_discovery);
  EXPECT_FALSE(config.ai.enabled.has_value());
  EXPECT_FALSE(config.ai.features.has_value());
  const SchedulerConfig& s = config.scheduler;
  // The values stand in member order: interval_hours, then batch_size, with similarity_threshold
  // between them in the two cleanup sections.
  EXPECT_EQ(s.ranking, (RankingConfig{6, 500}));
  EXPECT_EQ(s.duplicate_cleanup, (DuplicateCleanupConfig{24, 0.75, 500}));
  EXPECT_EQ(s.embedding_refresh, (EmbeddingRefreshConfig{12, 100}));
  EXPECT_EQ(s.skill_cleanup, (SkillCleanupConfig{24, 0.8, 500}));
}

struct Accepted {
  const char* name;
  const char* toml;
  std::function<void(const Config&)> check;
};

// Covers what may be left out, ignored or written another way: absent keys keep their defaults,
// unknown keys are skipped whatever their type, and a section can be a table or an array matched
// by member position.
TEST(DeserializeConfig, AcceptedDocuments) {
  const Accepted cases[] = {
      {"server with only port", "[server]\nport = 8080\n",
       [](const Config& c) {
         // Starting from the defaults and changing one member makes the comparison also prove that
         // the other members were left alone.
         ServerConfig expected;
         expected.port = 8080;
         EXPECT_EQ(c.server, expected);
       }},
      {"largest port", "[server]\nport = 65535\n",
       [](const Config& c) { EXPECT_EQ(c.server.port, 65535); }},
      {"port zero", "[server]\nport = 0\n", [](const Config& c) { EXPECT_EQ(c.server.port, 0); }},
      {"full server",
       "[server]\nport = 1\nhost = \"\"\napi_key = \"k\"\nmdns_enabled = false\n"
       "instance_name = \"box\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.server, (ServerConfig{1, "", "k", false, "box"}));
       }},
      {"ephemeral storage", "storage = \"ephemeral\"\n",
       [](const Config& c) { EXPECT_EQ(c.storage, StorageBackend::Ephemeral); }},
      {"root key in another case is unknown", "Storage = \"ephemeral\"\n",
       [](const Config& c) { EXPECT_EQ(c.storage, StorageBackend::Db); }},
      {"unknown keys and tables anywhere",
       "colour = [1, {a = 2}]\n[server]\nfoo = {x = [1]}\n[mystery.deep]\nz = true\n"
       "[ai]\nmodel = 3\n[scheduler.ranking]\nenabled = false\nInterval_Hours = 1\n"
       "interval_minutes = 5\n[scheduler.other]\nx = 1\n[[watch]]\npath = \"p\"\nextra = 1\n",
       [](const Config& c) {
         // Names match by exact case, so Interval_Hours is unknown and the ranking interval stays
         // 6. The only value that reaches the result is the path of the watch entry.
         Config expected;
         expected.watch = {WatchConfig{"p"}};
         EXPECT_EQ(c, expected);
       }},
      {"watch entry with only path", "[[watch]]\npath = \"~/x\"\n",
       [](const Config& c) {
         // ASSERT_EQ returns from the lambda alone, which keeps the index below in range and lets
         // the loop go on to the next row.
         ASSERT_EQ(c.watch.size(), 1u);
         EXPECT_EQ(c.watch[0], (WatchConfig{"~/x", "claude_code", true}));
       }},
      {"watch entries keep file order and any parser text",
       "[[watch]]\npath = \"b\"\nparser = \"whatever\"\nenabled = false\n[[watch]]\npath = \"a\"\n",
       [](const Config& c) {
         ASSERT_EQ(c.watch.size(), 2u);
         EXPECT_EQ(c.watch[0], (WatchConfig{"b", "whatever", false}));
         // The second entry must not inherit the parser or the enabled flag of the first; members
         // it does not name take their defaults.
         EXPECT_EQ(c.watch[1], (WatchConfig{"a"}));
       }},
      {"projects fills the watch list",
       "[[projects]]\npath = \"p1\"\n[[projects]]\npath = \"p2\"\n",
       [](const Config& c) {
         ASSERT_EQ(c.watch.size(), 2u);
         EXPECT_EQ(c.watch[1].path, "p2");
       }},
      {"empty inline watch array", "watch = []\n",
       [](const Config& c) { EXPECT_TRUE(c.watch.empty()); }},
      {"inline watch tables", "watch = [{path = \"a\", enabled = false}]\n",
       [](const Config& c) {
         EXPECT_EQ(c.watch, (std::vector<WatchConfig>{{"a", "claude_code", false}}));
       }},
      {"positional watch entries",
       "watch = [[\"~/one\"], [\"two\", \"other\", false, \"ignored\"]]\n",
       [](const Config& c) {
         // A short array leaves the remaining members at their defaults, as ["~/one"] does for
         // parser and enabled. A long one is tolerated: the fourth element has no member to go to
         // and is dropped.
         EXPECT_EQ(c.watch, (std::vector<WatchConfig>{{"~/one"}, {"two", "other", false}}));
       }},
      {"positional server", "server = [8080, \"0.0.0.0\"]\n",
       [](const Config& c) {
         EXPECT_EQ(c.server, (ServerConfig{8080, "0.0.0.0", std::nullopt, true, std::nullopt}));
       }},
      {"bounds of zero even with db storage", "[ephemeral]\nmax_sessions = 0\n",
       [](const Config& c) {
         EXPECT_EQ(c.ephemeral, (EphemeralConfig{0, 50}));
       }},
      {"data_dir keeps its tilde", "data_dir = \"~/elsewhere\"\n",
       [](const Config& c) { EXPECT_EQ(c.data_dir.native(), "~/elsewhere"); }},
      {"ai with only a provider", "[ai]\nprovider = \"claude_code\"\n",
       [](const Config& c) {
         AiConfig expected;
         expected.provider = "claude_code";
         EXPECT_EQ(c.ai, expected);
       }},
      {"empty and other provider texts stay", "ai = {provider = \"\"}\n",
       [](const Config& c) { EXPECT_EQ(c.ai.provider, std::optional<std::string>("")); }},
      {"older ai form is kept by the decoder",
       "[ai]\nenabled = false\nprovider = \"x\"\n[ai.features]\ntitle_generation = false\n"
       "marker_detection = false\n",
       [](const Config& c) {
         EXPECT_EQ(c.ai.enabled, std::optional<bool>(false));
         // The file turns off two names, yet one flag is false: marker_detection has no place
         // among these flags and is skipped like an unknown key.
         EXPECT_EQ(c.ai.features, (LegacyAiFeatures{false, true, true}));
         EXPECT_EQ(c.ai.provider, std::optional<std::string>("x"));
       }},
      {"positional ai and features", "ai = [\"p\", false, true, true, false, true, [false]]\n",
       [](const Config& c) {
         // The array fills the members from the left, ending with enabled and features. The inner
         // [false] is itself read by position: it sets the first flag and leaves the other two
         // true.
         AiConfig expected{
             "p", false, true, true, false, true, LegacyAiFeatures{false, true, true}};
         EXPECT_EQ(c.ai, expected);
       }},
      {"empty scheduler table", "[scheduler]\n",
       [](const Config& c) { EXPECT_EQ(c.scheduler, SchedulerConfig{}); }},
      {"duplicate_cleanup with only batch_size", "[scheduler.duplicate_cleanup]\nbatch_size = 50\n",
       [](const Config& c) {
         SchedulerConfig expected;
         expected.duplicate_cleanup.batch_size = 50;
         EXPECT_EQ(c.scheduler, expected);
       }},
      {"integer threshold and extreme integers",
       "[scheduler.skill_cleanup]\nsimilarity_threshold = 1\ninterval_hours = 4294967295\n"
       "batch_size = 9223372036854775807\n",
       [](const Config& c) {
         // The integer 1 becomes 1.0 for the threshold. 4294967295 is the largest u32, and
         // 9223372036854775807 is the largest signed 64-bit integer, which the u64 batch size
         // holds with room to spare.
         EXPECT_EQ(c.scheduler.skill_cleanup,
                   (SkillCleanupConfig{4294967295u, 1.0, 9223372036854775807u}));
       }},
      {"zeros and odd thresholds pass",
       "[scheduler.ranking]\ninterval_hours = 0\nbatch_size = 0\n"
       "[scheduler.duplicate_cleanup]\nsimilarity_threshold = -inf\n"
       "[scheduler.skill_cleanup]\nsimilarity_threshold = nan\n",
       [](const Config& c) {
         EXPECT_EQ(c.scheduler.ranking, (RankingConfig{0, 0}));
         EXPECT_EQ(c.scheduler.duplicate_cleanup.similarity_threshold,
                   -std::numeric_limits<double>::infinity());
         // NaN is unequal to itself, so comparing the whole struct would fail here; the threshold
         // needs isnan.
         EXPECT_TRUE(std::isnan(c.scheduler.skill_cleanup.similarity_threshold));
       }},
      {"inline ranking table", "[scheduler]\nranking = {interval_hours = 2}\n",
       [](const Config& c) {
         EXPECT_EQ(c.scheduler.ranking, (RankingConfig{2, 500}));
       }},
      {"positional ranking", "[scheduler]\nranking = [3, 100]\nembedding_refresh = [3]\n",
       [](const Config& c) {
         EXPECT_EQ(c.scheduler.ranking, (RankingConfig{3, 100}));
         // The short form [3] picks up 100, the default of the embedding section itself, not the
         // 500 of ranking.
         EXPECT_EQ(c.scheduler.embedding_refresh, (EmbeddingRefreshConfig{3, 100}));
       }},
      {"empty positional ranking", "[scheduler]\nranking = []\n",
       [](const Config& c) { EXPECT_EQ(c.scheduler.ranking, RankingConfig{}); }},
      {"positional scheduler", "scheduler = [[1, 2], {batch_size = 3}]\n",
       [](const Config& c) {
         // The outer array gives ranking and then duplicate_cleanup by position, and its elements
         // mix the two notations. The sections it does not reach keep their defaults.
         SchedulerConfig expected;
         expected.ranking = {1, 2};
         expected.duplicate_cleanup.batch_size = 3;
         EXPECT_EQ(c.scheduler, expected);
       }},
      {"byte-order mark", "\xEF\xBB\xBFstorage = \"ephemeral\"\n",
       [](const Config& c) { EXPECT_EQ(c.storage, StorageBackend::Ephemeral); }},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    // The catch sits inside the loop, so a document refused by mistake fails its own row with the
    // decoder's message and the later rows still run.
    try {
      c.check(parse_config_text(c.toml));
    } catch (const ServiceError& error) {
      ADD_FAILURE() << error.message();
    }
  }
}

// One refused document. The expected texts are fragments, so a row pins the position, reason or
// path it is about and leaves the rest of the wording open.
struct Refused {
  const char* name;
  const char* toml;
  std::vector<const char*> parts;  // texts the message must contain
};

// A value of the wrong kind is an invalid type, as with "8080" for a port, while an integer
// outside its range is an invalid value, as with 65536 for u16. Conversions are narrow: 6.0 is no
// u32 and 1 is no boolean, though the integer 1 is taken for a threshold. An empty array is
// refused for a watch entry because path has no default, whereas ranking = [] decodes.
TEST(DeserializeConfig, RefusedDocuments) {
  const Refused cases[] = {
      {"port too large",
       "[server]\nport = 65536\n",
       {"line 2, column 8", "2 | port = 65536", "invalid value: integer `65536`, expected u16",
        "`server.port`"}},
      {"negative port", "[server]\nport = -1\n", {"invalid value: integer `-1`, expected u16"}},
      {"port as string",
       "[server]\nport = \"8080\"\n",
       {"invalid type: string \"8080\", expected u16", "`server.port`"}},
      {"storage in another case",
       "storage = \"Ephemeral\"\n",
       {"unknown variant \"Ephemeral\", expected \"db\" or \"ephemeral\"", "`storage`"}},
      {"storage as number", "storage = 1\n", {"invalid type: integer `1`", "`storage`"}},
      {"storage as table", "storage = {db = 1}\n", {"invalid type: table", "`storage`"}},
      {"watch entry without path",
       "[[watch]]\nparser = \"claude_code\"\n",
       {"line 1, column 1", "missing field `path`", "`watch[0]`"}},
      {"second watch entry without path",
       "[[watch]]\npath = \"a\"\n[[watch]]\nenabled = true\n",
       {"line 3,", "missing field `path`", "`watch[1]`"}},
      {"watch and projects",
       "[[watch]]\npath = \"a\"\n[[projects]]\npath = \"b\"\n",
       {"duplicate field `watch`"}},
      {"projects before watch", "projects = []\nwatch = []\n", {"duplicate field `watch`"}},
      {"single watch table", "[watch]\npath = \"a\"\n", {"expected a sequence", "`watch`"}},
      {"watch scalar", "watch = \"a\"\n", {"expected a sequence"}},
      {"watch element scalar", "watch = [\"a\"]\n", {"expected struct WatchConfig", "`watch[0]`"}},
      {"enabled as string",
       "[[watch]]\npath = \"a\"\nenabled = \"true\"\n",
       {"invalid type: string \"true\", expected a boolean", "`watch[0].enabled`"}},
      {"enabled as integer",
       "[[watch]]\npath = \"a\"\nenabled = 1\n",
       {"invalid type: integer `1`, expected a boolean"}},
      {"negative max_sessions with db storage",
       "storage = \"db\"\n[ephemeral]\nmax_sessions = -1\n",
       {"invalid value: integer `-1`, expected u64", "`ephemeral.max_sessions`"}},
      {"server as number",
       "server = 5\n",
       {"invalid type: integer `5`, expected struct ServerConfig", "`server`"}},
      {"ephemeral as string", "ephemeral = \"x\"\n", {"expected struct EphemeralConfig"}},
      {"empty positional watch entry",
       "watch = [[]]\n",
       {"invalid length 0, expected struct WatchConfig with 3 elements", "`watch[0]`"}},
      {"path as number", "watch = [[5]]\n", {"expected a string", "`watch[0].path`"}},
      {"title_generation as string",
       "[ai]\ntitle_generation = \"yes\"\n",
       {"invalid type: string \"yes\", expected a boolean", "`ai.title_generation`"}},
      {"provider as boolean", "[ai]\nprovider = true\n", {"expected a string", "`ai.provider`"}},
      {"enabled as string in ai",
       "[ai]\nenabled = \"no\"\n",
       {"expected a boolean", "`ai.enabled`"}},
      {"features as boolean",
       "[ai]\nfeatures = true\n",
       {"expected struct LegacyAiFeatures", "`ai.features`"}},
      {"features member as integer",
       "[ai.features]\nmemory_extraction = 0\n",
       {"expected a boolean", "`ai.features.memory_extraction`"}},
      {"ai as number", "ai = 1\n", {"expected struct AiConfig", "`ai`"}},
      {"interval as float",
       "[scheduler.ranking]\ninterval_hours = 6.0\n",
       {"invalid type: float `6.0`, expected u32", "`scheduler.ranking.interval_hours`"}},
      {"negative interval",
       "[scheduler.ranking]\ninterval_hours = -1\n",
       {"invalid value: integer `-1`, expected u32"}},
      {"interval above u32",
       "[scheduler.embedding_refresh]\ninterval_hours = 4294967296\n",
       {"invalid value: integer `4294967296`, expected u32"}},
      {"interval as string",
       "[scheduler.skill_cleanup]\ninterval_hours = \"6\"\n",
       {"invalid type: string \"6\", expected u32"}},
      {"negative batch_size",
       "[scheduler.duplicate_cleanup]\nbatch_size = -5\n",
       {"invalid value: integer `-5`, expected u64", "`scheduler.duplicate_cleanup.batch_size`"}},
      {"threshold as string",
       "[scheduler.duplicate_cleanup]\nsimilarity_threshold = \"0.5\"\n",
       {"invalid type: string \"0.5\", expected f64"}},
      {"threshold as date",
       "[scheduler.skill_cleanup]\nsimilarity_threshold = 1979-05-27\n",
       {"invalid type: date, expected f64"}},
      {"ranking as number",
       "[scheduler]\nranking = 5\n",
       {"expected struct RankingConfig", "`scheduler.ranking`"}},
      {"duplicate_cleanup as boolean",
       "[scheduler]\nduplicate_cleanup = true\n",
       {"expected struct DuplicateCleanupConfig"}},
      {"embedding_refresh as number",
       "[scheduler]\nembedding_refresh = 1\n",
       {"expected struct EmbeddingRefreshConfig"}},
      {"skill_cleanup as float",
       "[scheduler]\nskill_cleanup = 1.5\n",
       {"expected struct SkillCleanupConfig"}},
      {"scheduler as string",
       "scheduler = \"x\"\n",
       {"invalid type: string \"x\", expected struct SchedulerConfig", "`scheduler`"}},
      {"positional member with a bad value",
       "[scheduler]\nranking = [1, -2]\n",
       {"line 2, column 15", "`scheduler.ranking.batch_size`"}},
      {"malformed TOML", "[server]\nport = \n", {"TOML parse error: line 2,"}},
      {"key written twice", "[server]\nport = 1\nport = 2\n", {"TOML parse error: line 3,"}},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceError error = refusal(c.toml);
    // Syntax errors and decoding errors share this kind, so the kind alone does not tell them
    // apart.
    EXPECT_EQ(error.kind(), ErrorKind::TomlParse);
    EXPECT_EQ(error.message().rfind("TOML parse error: ", 0), 0u) << error.message();
    // Searching from index 1 steps over the prefix just checked. A second hit would mean that an
    // error already carrying the prefix was wrapped again.
    EXPECT_EQ(error.message().find("TOML parse error", 1), std::string::npos) << error.message();
    for (const char* part : c.parts) {
      EXPECT_NE(error.message().find(part), std::string::npos) << "missing \"" << part << "\" in:\n"
                                                               << error.message();
    }
  }
}

TEST(DeserializeConfig, ReportsTheFirstBadValueInDocumentOrder) {
  struct Case {
    const char* toml;
    const char* first;
    const char* later;
  };
  // Each document has two bad values; the table's key order differs from the
  // file's, so only a decoder that follows the file reports the first one.
  const Case cases[] = {
      {"[server]\nport = -1\nhost = 5\n", "`server.port`", "`server.host`"},
      {"data_dir = 5\n[ai]\nprovider = 1\n", "`data_dir`", "`ai.provider`"},
      {"[server]\nport = \"x\"\n[ephemeral]\nmax_sessions = -1\n", "`server.port`", "`ephemeral`"},
      {"[scheduler.skill_cleanup]\nbatch_size = -1\n[scheduler.duplicate_cleanup]\nbatch_size = "
       "-1\n",
       "`scheduler.skill_cleanup.batch_size`", "duplicate_cleanup"},
      {"[[watch]]\npath = \"a\"\nparser = 1\n[[watch]]\npath = 2\n", "`watch[0].parser`",
       "watch[1]"},
  };
  for (const Case& c : cases) {
    std::string message = refusal(c.toml).message();
    EXPECT_NE(message.find(c.first), std::string::npos) << message;
    EXPECT_EQ(message.find(c.later), std::string::npos) << message;
  }
}

// The escape character after the closing quote makes the document malformed. Copied raw into the
// message, the sequence could recolour a terminal that shows it. The check covers the escape byte,
// not what replaces it.
TEST(DeserializeConfig, ControlCharactersInTheExcerptAreMasked) {
  std::string message = refusal("storage = \"db\" \x1b[31m\n").message();
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
}

// Section decoders work on a node of their own, with no whole document around it, and follow the
// same rules: ranking = [7] sets the interval and leaves the batch at 500.
TEST(DeserializeScheduler, DecodesItsOwnValue) {
  toml::table root = toml::parse("ranking = [7]\nskill_cleanup = { similarity_threshold = 0.5 }\n");
  SchedulerConfig s = deserialize_scheduler_config(root);
  EXPECT_EQ(s.ranking, (RankingConfig{7, 500}));
  EXPECT_EQ(s.skill_cleanup, (SkillCleanupConfig{24, 0.5, 500}));
  toml::table bad = toml::parse("x = 1\n");
  // get returns a null pointer for a missing key; x exists, so it can be dereferenced. The node is
  // an integer, neither table nor array, hence the refusal.
  EXPECT_THROW(deserialize_ranking_config(*bad.get("x")), ServiceError);
}

}  // namespace
}  // namespace ormelk::config
