// SessionStore: where ingestion writes, the database or the in-memory store,
// and the three storing steps of ingestion with one branch per kind.
//
// The steps are awaitables for the file-event tasks. Database work runs on
// the blocking pool with the writer connection held; in-memory work runs on
// the calling task under the store's own locks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/database.hpp"
#include "db/session_store.hpp"
#include "ephemeral/store.hpp"
#include "model/records.hpp"

namespace ormelk::watcher {

struct SessionStore {
  std::variant<std::shared_ptr<db::Database>, std::shared_ptr<ephemeral::EphemeralStore>> backend;

  static std::shared_ptr<const SessionStore> db(std::shared_ptr<db::Database> database);
  static std::shared_ptr<const SessionStore> ephemeral(
      std::shared_ptr<ephemeral::EphemeralStore> store);

  const std::shared_ptr<db::Database>* database() const {
    return std::get_if<std::shared_ptr<db::Database>>(&backend);
  }
  const std::shared_ptr<ephemeral::EphemeralStore>* in_memory() const {
    return std::get_if<std::shared_ptr<ephemeral::EphemeralStore>>(&backend);
  }
};
using SharedSessionStore = std::shared_ptr<const SessionStore>;

// Stored size, message count and largest sequence number; (0, 0, -1) for a
// session not stored.
using IncrementalStart = db::IncrementalStart;

boost::asio::awaitable<IncrementalStart> read_start_point(SharedSessionStore store,
                                                          std::string session_id);

// A whole parsed transcript. `parsed_size` is the number of bytes of the file
// the parse accounts for; it is stored as the session's file size.
struct WholeSession {
  std::string session_id;
  std::string file_path;  // the path as text
  std::filesystem::path path;
  std::string ai_tool;
  parser::ParsedSession parsed;
  std::uint64_t parsed_size = 0;
};

// Stored (project id set), skipped (nothing set: no matching project) or
// failed (error set).
struct WholeSessionOutcome {
  std::optional<std::string> project_id;
  std::optional<std::string> error;
};

boost::asio::awaitable<WholeSessionOutcome> store_whole_session(SharedSessionStore store,
                                                                WholeSession session);

// Messages parsed from the bytes after the stored size. Message offsets and
// line indexes are relative to the start of those bytes.
struct NewMessages {
  std::string session_id;
  std::filesystem::path path;
  parser::ParsedSession parsed;
  IncrementalStart start;
  std::uint64_t parsed_size = 0;  // stored size + bytes the parse accounts for
};

// The session's message count after the append, or the error text.
struct NewMessagesOutcome {
  std::optional<std::uint64_t> message_count;
  std::optional<std::string> error;
};

boost::asio::awaitable<NewMessagesOutcome> store_new_messages(SharedSessionStore store,
                                                              NewMessages batch);

}  // namespace ormelk::watcher
