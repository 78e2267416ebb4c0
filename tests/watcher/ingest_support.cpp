/*
 * Builds one of the two session stores for the watcher tests and reads a stored session back in
 * one common shape, so the same checks serve both. The constructor sets either database_ or
 * memory_, and read chooses its branch by whether database_ is set. store_ wraps the same object
 * that read queries, so whatever is written through the store shows up in the read-back.
 */
#include "ingest_support.hpp"

#include <SQLiteCpp/Statement.h>

namespace ormelk::testing::watch {

TestStore::TestStore(StoreKind kind) {
  if (kind == StoreKind::Db) {
    // data_ is declared before database_, so its folder exists before the database opens and
    // outlives this handle to it.
    database_ = db::open_database(data_ / "dovra.db");
    store_ = store::SessionStore::db(database_);
  } else {
    memory_ = std::make_shared<ephemeral::EphemeralStore>(100, 100000);
    store_ = store::SessionStore::ephemeral(memory_);
  }
}

std::optional<StoredSession> TestStore::read(const std::string& session_id) const {
  StoredSession out;
  if (database_) {
    // Held to the end of the branch, so both queries run under one lock.
    db::ConnectionGuard guard = db::lock_connection(*database_);
    SQLite::Statement s(guard.connection(),
                        "SELECT message_count, file_size, title, has_code, has_errors, created_at, "
                        "duration_ms, file_path FROM sessions WHERE id = ?");
    s.bind(1, session_id);
    // No row means that the session is not stored; a session without messages still returns a
    // value, with an empty list.
    if (!s.executeStep()) return std::nullopt;
    out.message_count = static_cast<std::uint64_t>(s.getColumn(0).getInt64());
    out.file_size = static_cast<std::uint64_t>(s.getColumn(1).getInt64());
    if (!s.getColumn(2).isNull()) out.title = s.getColumn(2).getString();
    out.has_code = s.getColumn(3).getInt() != 0;
    out.has_errors = s.getColumn(4).getInt() != 0;
    out.created_at = s.getColumn(5).getString();
    if (!s.getColumn(6).isNull()) out.duration_ms = s.getColumn(6).getInt64();
    out.file_path = s.getColumn(7).getString();
    SQLite::Statement m(guard.connection(),
                        "SELECT sequence_num, byte_offset, byte_length, role, content_preview FROM "
                        "session_messages WHERE session_id = ? ORDER BY sequence_num");
    m.bind(1, session_id);
    // Rows arrive by sequence number, so tests can index messages by position.
    while (m.executeStep()) {
      out.messages.push_back(
          {m.getColumn(0).getInt64(), static_cast<std::uint64_t>(m.getColumn(1).getInt64()),
           static_cast<std::uint64_t>(m.getColumn(2).getInt64()), m.getColumn(3).getString(),
           m.getColumn(4).isNull() ? std::nullopt
                                   : std::optional<std::string>(m.getColumn(4).getString())});
    }
    return out;
  }
  // created_at and duration_ms stay unset on this path.
  auto session = memory_->get_ephemeral_session(session_id);
  if (!session) return std::nullopt;
  out.file_path = session->file_path;
  out.message_count = session->message_count;
  out.file_size = session->file_size;
  out.title = session->title;
  out.has_code = session->has_code;
  out.has_errors = session->has_errors;
  for (const auto& m : memory_->get_ephemeral_messages(session_id)) {
    out.messages.push_back({m.sequence_num, static_cast<std::uint64_t>(m.byte_offset),
                            static_cast<std::uint64_t>(m.byte_length), m.role, m.content_preview});
  }
  return out;
}

}  // namespace ormelk::testing::watch
