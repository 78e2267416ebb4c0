/*
 * Gathers a project's best memories of each kind into a ProjectDigest and renders that digest as
 * text or JSON. gather_project_context does all the database work, so the two rendering functions
 * can run on the digest without touching the database. The table kSections ties the steps
 * together: its index selects the list in by_type throughout.
 */
#include "context/project_context.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "search/memory_search.hpp"

namespace ormelk::context {
namespace {

struct Section {
  MemoryType type;
  const char* key;      // array key of the answer
  const char* heading;  // heading in the text
};

// Entry i describes by_type[i] when reading and when rendering, and the order here is the order of
// the sections in the text.
constexpr std::array<Section, 5> kSections = {{
    {MemoryType::Decision, "decisions", "## Key Decisions"},
    {MemoryType::Fact, "facts", "## Facts & Discoveries"},
    {MemoryType::Preference, "preferences", "## Preferences"},
    {MemoryType::Context, "context", "## Context"},
    {MemoryType::Task, "tasks", "## Tasks"},
}};

}  // namespace

std::size_t ProjectDigest::total() const {
  std::size_t n = 0;
  for (const auto& list : by_type) n += list.size();
  return n;
}

ProjectDigest gather_project_context(const db::Database& db, std::string_view project_id) {
  ProjectDigest digest;
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    // The try block sits inside the loop so that one failing kind does not cost the others.
    // memories_by_type locks the writer itself, so no lock may be held here.
    try {
      digest.by_type[i] =
          memories_by_type(*db.writer, project_id, kSections[i].type, kProjectContextPerType);
    } catch (const std::exception&) {
      // a failed kind stays empty; the others are still read
    }
  }
  // Nothing was found, so there is no access to record.
  if (digest.total() == 0) return digest;
  std::vector<std::int64_t> ids;
  for (const auto& list : digest.by_type) {
    for (const Memory& memory : list) ids.push_back(memory.id);
  }
  try {
    search::touch_memories(db, ids);
  } catch (const std::exception&) {
    // the access record is best effort
  }
  return digest;
}

std::string format_project_context(std::string_view project_name, const ProjectDigest& digest) {
  const std::size_t total = digest.total();
  if (total == 0) return fmt::format("No memories found for project '{}'.", project_name);
  std::string text =
      fmt::format("Project Context for '{}' ({} memories):\n\n", project_name, total);
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    const auto& list = digest.by_type[i];
    // A kind without memories gets no heading in the text, though project_context_json still sets
    // its key.
    if (list.empty()) continue;
    text.append(kSections[i].heading).append("\n");
    for (const Memory& memory : list) {
      text.append(fmt::format("- **{}**: {}\n", memory.title, memory.content));
    }
    text.append("\n");
  }
  return text;
}

nlohmann::json project_context_json(std::string_view project_name, const ProjectDigest& digest) {
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    out[kSections[i].key] = search::memory_to_json(digest.by_type[i]);
  }
  // The text and total_memories both count through total(), so the two numbers in one answer
  // agree.
  out["formatted_text"] = format_project_context(project_name, digest);
  out["project_name"] = project_name;
  out["total_memories"] = digest.total();
  return out;
}

}  // namespace ormelk::context
