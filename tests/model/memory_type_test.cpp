/*
 * Checks that texts map to the memory enums and that each enum's name reads back as the same
 * value. Type texts are matched after case folding, and alias words such as "bug" and "SPEC" share
 * a value with a canonical name. Both parsers answer an unknown text with an empty optional.
 */
#include "model/memory_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ormelk::model::memory_state_name;
using ormelk::model::memory_type_name;
using ormelk::model::MemoryState;
using ormelk::model::MemoryType;
using ormelk::model::parse_memory_state;
using ormelk::model::parse_memory_type;

TEST(MemoryType, NamesAndAliases) {
  const std::pair<std::string, std::optional<MemoryType>> cases[] = {
      {"decision", MemoryType::Decision},
      {"DECISION", MemoryType::Decision},
      {"Fact", MemoryType::Fact},
      {"bug", MemoryType::Fact},
      {"Pattern", MemoryType::Fact},
      {"architecture", MemoryType::Fact},
      {"preference", MemoryType::Preference},
      {"context", MemoryType::Context},
      {"SPEC", MemoryType::Context},
      {"task", MemoryType::Task},
      {" fact", std::nullopt},  // no trimming
      {"facts", std::nullopt},
      {"", std::nullopt},
      {"TAS\xE2\x84\xAA", MemoryType::Task},  // the Kelvin sign lower-cases to "k"
      {"\xC4\xB0", std::nullopt},
  };
  for (const auto& [text, type] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_memory_type(text), type);
  }
  // Only the canonical names must survive the round trip; an alias such as "bug" comes back as
  // Fact, so the original word is lost.
  for (auto type : {MemoryType::Decision, MemoryType::Fact, MemoryType::Preference,
                    MemoryType::Context, MemoryType::Task}) {
    EXPECT_EQ(parse_memory_type(memory_type_name(type)), type);
  }
}

TEST(MemoryState, StoredTextsOnly) {
  for (auto state : {MemoryState::New, MemoryState::Low, MemoryState::High, MemoryState::Removed}) {
    EXPECT_EQ(parse_memory_state(memory_state_name(state)), state);
  }
  EXPECT_EQ(memory_state_name(MemoryState::Removed), "removed");
  // States, unlike types, are matched with their case: "New" is refused even though the enum value
  // is spelled that way.
  EXPECT_EQ(parse_memory_state("New"), std::nullopt);
  EXPECT_EQ(parse_memory_state("archived"), std::nullopt);
}

}  // namespace
