/*
 * Turns application events, AI events and heartbeats into Server-Sent Events frames. Each record
 * type has a pair of overloads: `names` gives its event name and its JSON type, and `fields`
 * writes its members. visit_record unwraps an SseEvent down to the concrete record, so the public
 * functions can call these overloads without knowing the kind. sse_frame joins the results, taking
 * the payload from sse_event_payload and the name from sse_event_name. A new record type needs
 * both overloads, or the visits do not compile.
 */
#include "api/routes/sse.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

namespace ormelk::api {

using namespace model;

namespace {

// `event` goes on the frame's event line and `type` into the JSON payload. Neither can be derived
// from the other, so both are spelled out. They are views, so they must point at literals and not
// at temporary strings.
struct Names {
  std::string_view event;
  std::string_view type;
};

// Writes one JSON object in the order fields are given.
class PayloadWriter {
 public:
  // Writes the type as the first member without a leading comma, which is why every later key can
  // start with one. A heartbeat becomes {"type":"heartbeat","timestamp":"..."}.
  explicit PayloadWriter(std::string_view type) {
    out_ += "{\"type\":";
    string(type);
  }
  // Returns the writer so that calls chain. Nothing checks for repeated keys, so a caller must not
  // write the same key twice, nor "type" again.
  PayloadWriter& text(std::string_view key, std::string_view value) {
    key_(key);
    string(value);
    return *this;
  }
  // Written as bare digits without quotes. The parameter is unsigned, so a negative argument would
  // turn into a huge number; pass only counts and sizes.
  PayloadWriter& number(std::string_view key, std::uint64_t value) {
    key_(key);
    out_ += std::to_string(value);
    return *this;
  }
  // Moves the buffer out, so it must be the last call on a writer and be made only once.
  std::string finish() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // The comma is unconditional because the constructor has already written the type member.
  void key_(std::string_view key) {
    out_ += ',';
    string(key);
    out_ += ':';
  }
  // Escapes what JSON forbids inside a string. Other bytes, including those of multi-byte
  // characters, are copied unchanged, so the text has to be valid UTF-8 already.
  void string(std::string_view value) {
    out_ += '"';
    for (char c : value) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
};

// Names and fields of every kind.
Names names(const Heartbeat&) { return {"heartbeat", "heartbeat"}; }
void fields(PayloadWriter& w, const Heartbeat& e) { w.text("timestamp", e.timestamp); }

Names names(const SessionNew&) { return {"session:new", "session_new"}; }
void fields(PayloadWriter& w, const SessionNew& e) {
  w.text("project_id", e.project_id).text("file_path", e.file_path).text("file_name", e.file_name);
}
Names names(const SessionChanged&) { return {"session:changed", "session_changed"}; }
void fields(PayloadWriter& w, const SessionChanged& e) {
  w.text("session_id", e.session_id)
      .text("file_path", e.file_path)
      .number("previous_size", e.previous_size)
      .number("new_size", e.new_size);
}
Names names(const SessionParsed&) { return {"session:parsed", "session_parsed"}; }
void fields(PayloadWriter& w, const SessionParsed& e) {
  w.text("session_id", e.session_id).number("message_count", e.message_count);
}
Names names(const WatcherError&) { return {"watcher:error", "watcher_error"}; }
void fields(PayloadWriter& w, const WatcherError& e) {
  w.text("file_path", e.file_path).text("error", e.error);
}
// The ranking types carry no "ai_" prefix although their event names start with "ai:", unlike the
// title, memory and skill records below.
Names names(const RankingStart&) { return {"ai:ranking:start", "ranking_start"}; }
void fields(PayloadWriter& w, const RankingStart& e) { w.text("project_id", e.project_id); }
Names names(const RankingComplete&) { return {"ai:ranking:complete", "ranking_complete"}; }
void fields(PayloadWriter& w, const RankingComplete& e) {
  w.text("project_id", e.project_id)
      .number("promoted", e.promoted)
      .number("demoted", e.demoted)
      .number("removed", e.removed);
}
Names names(const RankingError&) { return {"ai:ranking:error", "ranking_error"}; }
void fields(PayloadWriter& w, const RankingError& e) {
  w.text("project_id", e.project_id).text("error", e.error);
}
// The scheduler event names leave out the "task" that the types contain.
Names names(const SchedulerTaskStart&) { return {"scheduler:start", "scheduler_task_start"}; }
void fields(PayloadWriter& w, const SchedulerTaskStart& e) {
  w.text("task_name", e.task_name).text("project_id", e.project_id);
}
Names names(const SchedulerTaskComplete&) {
  return {"scheduler:complete", "scheduler_task_complete"};
}
void fields(PayloadWriter& w, const SchedulerTaskComplete& e) {
  w.text("task_name", e.task_name).text("project_id", e.project_id).text("detail", e.detail);
}
Names names(const SchedulerTaskError&) { return {"scheduler:error", "scheduler_task_error"}; }
void fields(PayloadWriter& w, const SchedulerTaskError& e) {
  w.text("task_name", e.task_name).text("project_id", e.project_id).text("error", e.error);
}

Names names(const TitleStart&) { return {"ai:title:start", "ai_title_start"}; }
void fields(PayloadWriter& w, const TitleStart& e) { w.text("session_id", e.session_id); }
Names names(const TitleComplete&) { return {"ai:title:complete", "ai_title_complete"}; }
void fields(PayloadWriter& w, const TitleComplete& e) {
  w.text("session_id", e.session_id).text("title", e.title);
}
Names names(const TitleError&) { return {"ai:title:error", "ai_title_error"}; }
void fields(PayloadWriter& w, const TitleError& e) {
  w.text("session_id", e.session_id).text("error", e.error);
}
Names names(const MemoryStart&) { return {"ai:memory:start", "ai_memory_start"}; }
void fields(PayloadWriter& w, const MemoryStart& e) { w.text("session_id", e.session_id); }
Names names(const MemoryComplete&) { return {"ai:memory:complete", "ai_memory_complete"}; }
void fields(PayloadWriter& w, const MemoryComplete& e) {
  w.text("session_id", e.session_id).number("count", e.count);
}
Names names(const MemoryError&) { return {"ai:memory:error", "ai_memory_error"}; }
void fields(PayloadWriter& w, const MemoryError& e) {
  w.text("session_id", e.session_id).text("error", e.error);
}
Names names(const SkillStart&) { return {"ai:skill:start", "ai_skill_start"}; }
void fields(PayloadWriter& w, const SkillStart& e) { w.text("session_id", e.session_id); }
Names names(const SkillComplete&) { return {"ai:skill:complete", "ai_skill_complete"}; }
void fields(PayloadWriter& w, const SkillComplete& e) {
  w.text("session_id", e.session_id).number("count", e.count);
}
Names names(const SkillError&) { return {"ai:skill:error", "ai_skill_error"}; }
void fields(PayloadWriter& w, const SkillError& e) {
  w.text("session_id", e.session_id).text("error", e.error);
}
// The event name has the plural "markers" while the type has the singular "marker"; clients match
// these strings exactly, so keep the difference.
Names names(const MarkersStart&) { return {"ai:markers:start", "ai_marker_start"}; }
void fields(PayloadWriter& w, const MarkersStart& e) { w.text("session_id", e.session_id); }
Names names(const MarkersComplete&) { return {"ai:markers:complete", "ai_marker_complete"}; }
void fields(PayloadWriter& w, const MarkersComplete& e) {
  w.text("session_id", e.session_id).number("count", e.count);
}
Names names(const MarkersError&) { return {"ai:markers:error", "ai_marker_error"}; }
void fields(PayloadWriter& w, const MarkersError& e) {
  w.text("session_id", e.session_id).text("error", e.error);
}
Names names(const ExportStart&) { return {"ai:export:start", "ai_export_start"}; }
void fields(PayloadWriter& w, const ExportStart& e) {
  w.text("session_id", e.session_id).text("format", e.format);
}
Names names(const ExportComplete&) { return {"ai:export:complete", "ai_export_complete"}; }
// Carries the whole exported content inside the event. Its line breaks are escaped by the writer,
// so even a long document stays on one data line.
void fields(PayloadWriter& w, const ExportComplete& e) {
  w.text("session_id", e.session_id)
      .text("format", e.format)
      .text("content", e.content)
      .text("provider", e.provider)
      .number("generation_time_ms", e.generation_time_ms);
}
Names names(const ExportError&) { return {"ai:export:error", "ai_export_error"}; }
void fields(PayloadWriter& w, const ExportError& e) {
  w.text("session_id", e.session_id).text("format", e.format).text("error", e.error);
}

// Calls f with the record inside an item.
template <class F>
decltype(auto) visit_record(const SseEvent& event, F&& f) {
  // std::visit needs the same return type for every alternative, so f must return one type
  // whichever record it gets.
  return std::visit(
      [&](const auto& item) -> decltype(auto) {
        using T = std::decay_t<decltype(item)>;
        // A heartbeat is held directly in the event, while the other alternatives hold a pointer
        // to a variant of records. That pointer is dereferenced without a check, so it must not be
        // null.
        if constexpr (std::is_same_v<T, Heartbeat>) {
          return f(item);
        } else {
          return std::visit(f, *item);
        }
      },
      event);
}

}  // namespace

// Drops a new-session event whose project id starts with "watch_": "watch_ab" gives nullopt, while
// "watch" is too short to match and passes. Other kinds of event pass whatever their project id
// is.
std::optional<SseEvent> app_event_to_sse(SharedAppEvent event) {
  if (const auto* fresh = std::get_if<SessionNew>(event.get())) {
    if (fresh->project_id.compare(0, 6, "watch_") == 0) return std::nullopt;
  }
  // `fresh` points into the event, so the move has to come after the check.
  return SseEvent(std::move(event));
}

// AI events are wrapped without any filter, so there is no optional in the result.
SseEvent ai_event_to_sse(SharedAiEvent event) { return SseEvent(std::move(event)); }

// The time is taken when the event is made, not when it is framed or sent.
SseEvent heartbeat_event() { return Heartbeat{base::now_rfc3339()}; }

// The returned view points at a string literal, so it stays valid after the event is gone.
std::string_view sse_event_name(const SseEvent& event) {
  return visit_record(event, [](const auto& r) { return names(r).event; });
}

std::string_view sse_event_type(const SseEvent& event) {
  return visit_record(event, [](const auto& r) { return names(r).type; });
}

// The type is written by the writer's constructor and the remaining members by the `fields`
// overload of the same record, so the member order is fixed per kind.
std::string sse_event_payload(const SseEvent& event) {
  return visit_record(event, [](const auto& r) {
    PayloadWriter writer(names(r).type);
    fields(writer, r);
    return writer.finish();
  });
}

// A heartbeat frame reads "event: heartbeat", then "data: " with the JSON, then a blank line.
std::string sse_frame(const SseEvent& event) {
  std::string payload = sse_event_payload(event);
  std::string out;
  // Only a size hint. The fixed parts take 16 bytes, which leaves 16 for the name; an 18-character
  // name such as ai:export:complete just makes the string grow.
  out.reserve(payload.size() + 32);
  out += "event: ";
  out += sse_event_name(event);
  out += '\n';
  // A compact JSON text has no line feed; split anyway so the framing holds.
  std::string_view rest = payload;
  // Puts every line of the payload behind its own "data: " prefix: "a\nb" would give two data
  // lines, which a client joins again with a line feed. An empty payload still yields one data
  // line.
  while (true) {
    auto nl = rest.find('\n');
    out += "data: ";
    out += rest.substr(0, nl);
    out += '\n';
    // Has to leave before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The blank line ends the event; without it a client keeps waiting and does not dispatch what it
  // has read.
  out += '\n';
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // The tick length of system_clock depends on the platform, hence the explicit cast. One second
  // after the epoch becomes 1,000,000,000 ns. A 64-bit nanosecond count reaches only to the year
  // 2262, so later times do not fit.
  return base::format_rfc3339(base::UtcTime(duration_cast<nanoseconds>(when.time_since_epoch())));
}

}  // namespace ormelk::api
