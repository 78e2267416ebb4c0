#include "store/ingest.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "runtime/blocking.hpp"
#include "watcher/file_read.hpp"
#include "store/db_ingest.hpp"

namespace ormelk::watcher {
namespace fs = std::filesystem;

namespace {

// Folder text and name of the in-memory project of a transcript: its own
// folder, named as on disk ("unknown" without a usable last component).
std::pair<std::string, std::string> ephemeral_project_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  std::string folder_text = folder.empty() ? std::string() : base::path_to_text(folder);
  std::string name = folder.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "unknown";
  return {std::move(folder_text), std::move(name)};
}

std::vector<ephemeral::EphemeralMessage> to_ephemeral(
    const std::vector<parser::ParsedMessage>& messages, std::int64_t sequence_base,
    std::uint64_t offset_base) {
  std::vector<ephemeral::EphemeralMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    ephemeral::EphemeralMessage e = ephemeral::clone_parsed_message(m);
    e.sequence_num = sequence_base + static_cast<std::int64_t>(m.line_index);
    e.byte_offset = offset_base + m.byte_offset;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::shared_ptr<const SessionStore> SessionStore::db(std::shared_ptr<db::Database> database) {
  return std::make_shared<const SessionStore>(SessionStore{std::move(database)});
}

std::shared_ptr<const SessionStore> SessionStore::ephemeral(
    std::shared_ptr<ephemeral::EphemeralStore> store) {
  return std::make_shared<const SessionStore>(SessionStore{std::move(store)});
}

boost::asio::awaitable<IncrementalStart> read_start_point(SharedSessionStore store,
                                                          std::string session_id) {
  if (const auto* database = store->database()) {
    auto task = storage::read_start(*database, std::move(session_id));
    IncrementalStart start = co_await std::move(task);
    co_return start;
  }
  ephemeral::IncrementalStart s = (*store->in_memory())->ephemeral_session_state(session_id);
  co_return IncrementalStart{s.file_size, s.message_count, s.max_sequence};
}

boost::asio::awaitable<WholeSessionOutcome> store_whole_session(SharedSessionStore store,
                                                                WholeSession session) {
  const std::uint64_t message_count = session.parsed.messages.size();
  if (const auto* database = store->database()) {
    std::string now = base::now_rfc3339();
    FileStamp stamp;
    try {
      auto task =
          runtime::run_blocking([path = session.path] { return file_modified_rfc3339(path); });
      stamp = co_await std::move(task);
    } catch (const std::exception& e) {
      co_return WholeSessionOutcome{std::nullopt,
                                    fmt::format("Blocking task failed: {}", e.what())};
    }
    db::StoreSessionRequest request;
    request.session_id = session.session_id;
    request.file_path = session.file_path;
    request.path = session.path;
    request.ai_tool = session.ai_tool;
    request.title = session.parsed.title;
    request.duration_ms = session.parsed.duration_ms;
    request.created_at = session.parsed.started_at.value_or(now);
    request.indexed_at = now;
    request.message_count = message_count;
    request.has_code = session.parsed.has_code;
    request.has_errors = session.parsed.has_errors;
    // The stored size marks the end of what was parsed, not the file's
    // length: bytes written after the read are read by the next change.
    request.file_size = static_cast<std::int64_t>(session.parsed_size);
    request.file_modified = stamp.modified;
    request.messages = std::move(session.parsed.messages);
    auto store_task = storage::store_session(*database, std::move(request));
    db::StoreSessionResult result = co_await std::move(store_task);
    co_return WholeSessionOutcome{std::move(result.project_id), std::move(result.error)};
  }

  const auto& memory = *store->in_memory();
  auto [folder_text, name] = ephemeral_project_of(session.path);
  std::string project_id = memory->get_or_create_ephemeral_project(folder_text, name);
  memory->insert_ephemeral_session(
      session.session_id, project_id, session.file_path, session.ai_tool, session.parsed.title,
      message_count, session.parsed_size, session.parsed.has_code, session.parsed.has_errors,
      to_ephemeral(session.parsed.messages, 0, 0));
  co_return WholeSessionOutcome{std::move(project_id), std::nullopt};
}

boost::asio::awaitable<NewMessagesOutcome> store_new_messages(SharedSessionStore store,
                                                              NewMessages batch) {
  const std::int64_t sequence_base = batch.start.max_sequence + 1;
  const auto offset_base = static_cast<std::uint64_t>(batch.start.file_size);
  if (const auto* database = store->database()) {
    FileStamp stamp;
    try {
      auto task =
          runtime::run_blocking([path = batch.path] { return file_modified_rfc3339(path); });
      stamp = co_await std::move(task);
    } catch (const std::exception&) {
      // Stored without a modification time.
    }
    const std::uint64_t count =
        static_cast<std::uint64_t>(batch.start.message_count) + batch.parsed.messages.size();
    db::IncrementalStoreRequest request;
    request.session_id = batch.session_id;
    request.messages = std::move(batch.parsed.messages);
    request.message_count = count;
    request.file_size = static_cast<std::int64_t>(batch.parsed_size);
    request.file_modified = stamp.modified;
    request.has_code = batch.parsed.has_code;
    request.has_errors = batch.parsed.has_errors;
    request.indexed_at = base::now_rfc3339();
    request.sequence_base = sequence_base;
    request.offset_base = static_cast<std::int64_t>(offset_base);
    auto store_task = storage::store_messages(*database, std::move(request));
    std::optional<std::string> error = co_await std::move(store_task);
    if (error) co_return NewMessagesOutcome{std::nullopt, std::move(error)};
    co_return NewMessagesOutcome{count, std::nullopt};
  }

  const auto& memory = *store->in_memory();
  std::uint64_t count = memory->append_ephemeral_messages(
      batch.session_id, to_ephemeral(batch.parsed.messages, sequence_base, offset_base),
      batch.parsed_size, batch.parsed.has_code, batch.parsed.has_errors);
  co_return NewMessagesOutcome{count, std::nullopt};
}

}  // namespace ormelk::watcher
