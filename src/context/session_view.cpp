/*
 * Gathers what a session's context answer needs and renders it as markdown or JSON. The state row
 * comes first and is the one required part; the three memory lists then degrade to empty on
 * failure, and the access record follows them. Formatting works only on the gathered view, and the
 * JSON form embeds the same markdown beside the full lists.
 */
#include "context/session_view.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string_view>

#include "base/error.hpp"
#include "context/failure.hpp"
#include "context/memory_text.hpp"
#include "search/memory_search.hpp"

namespace ormelk::context {
namespace {

constexpr std::string_view kGetPrefix = "Failed to get session context: ";
constexpr std::uint64_t kSessionMemories = 20;
constexpr std::uint64_t kOtherSessionMemories = 15;
constexpr std::size_t kShownPerSection = 5;

// A look-up failure already carries the prefix and is rethrown unchanged. An insert failure gets
// it added, giving "Failed to get session context: Failed to create session context: ...".
SessionContext row_for(const db::Database& db, std::string_view session_id,
                       std::string_view project_id) {
  try {
    return get_or_create_session_context(*db.writer, session_id, project_id);
  } catch (const base::ServiceError& error) {
    // The answer names the failed fetch once, also around a failed insert.
    if (error.detail().starts_with(kGetPrefix)) throw;
    throw_prefixed(kGetPrefix, error);
  }
}

// The list `read` gives, or an empty one when it fails.
template <class Read>
auto or_empty(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return {};
  }
}

void append_entries(std::string& text, std::string_view heading, const std::vector<Memory>& list) {
  if (list.empty()) return;
  text.append(heading);
  // Limits only the text: with 12 memories the section shows the first 5 in list order, while the
  // JSON lists are not cut here.
  const std::size_t shown = std::min(list.size(), kShownPerSection);
  for (std::size_t i = 0; i < shown; ++i) {
    const Memory& memory = list[i];
    text += fmt::format("- **[{}] {}**: {}\n", memory_type_label(memory.memory_type), memory.title,
                        memory.content);
  }
}

void append_items(std::string& text, std::string_view heading,
                  const std::vector<std::string>& items) {
  if (items.empty()) return;
  text.append(heading);
  // Unlike the memory sections, these lists are written out in full.
  for (const std::string& item : items) text += fmt::format("- {}\n", item);
}

}  // namespace

SessionContextView gather_session_context(const db::Database& db, std::string_view session_id,
                                          const db::ProjectMatch& project) {
  SessionContextView view;
  // Not wrapped in or_empty, so a failure here leaves the function before any list is read. No
  // writer lock may be held at this point, because the call takes it itself.
  view.context = row_for(db, session_id, project.id);
  // An owned copy, because the span below needs a std::string to point at; it views this one
  // string as a list of one.
  const std::string session(session_id);
  view.session_memories = or_empty([&] {
    return memories_of_sessions(db, std::span<const std::string>(&session, 1), kSessionMemories);
  });
  std::vector<std::string> others =
      or_empty([&] { return other_context_session_ids(*db.writer, project.id, session_id); });
  // Without other sessions there is nothing to look up, and recent_memories stays empty.
  if (!others.empty()) {
    view.recent_memories =
        or_empty([&] { return memories_of_sessions(db, others, kOtherSessionMemories); });
  }
  view.persistent_memories = or_empty([&] { return high_state_memories(*db.writer, project.id); });
  // Collected once all three lists are filled, so one call records the access for everything
  // gathered, including entries the markdown leaves out.
  std::vector<std::int64_t> ids =
      memory_ids({&view.session_memories, &view.recent_memories, &view.persistent_memories});
  try {
    search::touch_memories(db, ids);
  } catch (const std::exception&) {
    // the access record is best effort
  }
  return view;
}

std::string format_session_context(std::string_view project_name, const SessionContextView& view) {
  const SessionContext& row = view.context;
  std::string text = fmt::format("## Session Context for {}\n\n### Current State\n", project_name);
  // The heading above is always written, while each part from here on appears only when it has
  // content. A newly created row with no memories gives just the title and an empty "Current
  // State".
  if (row.active_task) text += fmt::format("**Active Task:** {}\n", *row.active_task);
  if (row.resume_context) text += fmt::format("**Resume Context:** {}\n", *row.resume_context);
  append_items(text, "\n**Recent Decisions:**\n", row.recent_decisions);
  append_items(text, "\n**Open Questions:**\n", row.open_questions);
  append_entries(text, "\n### Persistent Knowledge (High Importance)\n", view.persistent_memories);
  append_entries(text, "\n### This Session's Memories\n", view.session_memories);
  append_entries(text, "\n### Recent Memories (Last 3 Sessions)\n", view.recent_memories);
  return text;
}

nlohmann::json session_context_json(std::string_view project_name, const SessionContextView& view) {
  nlohmann::json out = nlohmann::json::object();
  out["formatted_text"] = format_session_context(project_name, view);
  out["persistent_memories"] = search::memory_to_json(view.persistent_memories);
  out["project_name"] = project_name;
  out["recent_memories"] = search::memory_to_json(view.recent_memories);
  out["session"] = session_context_to_json(view.context);
  out["session_memories"] = search::memory_to_json(view.session_memories);
  return out;
}

}  // namespace ormelk::context
