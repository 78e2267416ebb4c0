// EphemeralStore: the bounded in-memory store that takes the database's place
// when the service runs with storage "ephemeral". Nothing is saved; all of it
// is gone when the process ends.
//
// Four maps (projects, project ids by folder path, sessions, message lists),
// each behind its own reader-writer lock. At most max_sessions sessions are
// held: storing a new id into a full store first evicts the least recently
// used session. A session keeps at most max_messages_per_session messages,
// the last ones, however they came (stored whole or appended); its
// message_count counts them all.
//
// All methods are synchronous, safe to call from any thread, and hold a lock
// only for map work (never across a file read). Locks that are held together
// are always taken in the same order: path index before projects, sessions
// before messages. Creating a project for a folder, evicting plus inserting a
// session, and removing a session with its messages each happen atomically.
//
// Shared by reference counting (std::shared_ptr) between the process context,
// the file watcher and the HTTP state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ephemeral/records.hpp"

namespace ormelk::ephemeral {

// String hash with a seed drawn at random per instance, so that key
// collisions can't be planned from outside.
class SeededStringHash {
 public:
  SeededStringHash();
  std::size_t operator()(const std::string& key) const noexcept;

 private:
  std::size_t seed_;
};

class EphemeralStore {
 public:
  EphemeralStore(std::uint64_t max_sessions, std::uint64_t max_messages_per_session);
  EphemeralStore(const EphemeralStore&) = delete;
  EphemeralStore& operator=(const EphemeralStore&) = delete;

  std::uint64_t max_sessions() const noexcept { return max_sessions_; }
  std::uint64_t max_messages_per_session() const noexcept { return max_messages_per_session_; }

  // --- projects ---

  // The id of the project of folder_path (exact text), creating the project
  // named `name` when the folder has none. Concurrent calls for one folder
  // create one project.
  std::string get_or_create_ephemeral_project(const std::string& folder_path,
                                              const std::string& name);
  std::optional<EphemeralProject> get_ephemeral_project(const std::string& id) const;
  // Every project, sorted by name (byte order, smallest first).
  std::vector<EphemeralProject> list_ephemeral_projects() const;
  // The project whose folder is exactly folder_path (no case folding, no
  // separator trimming).
  std::optional<EphemeralProject> find_ephemeral_project_by_path(
      const std::string& folder_path) const;
  // Renames the project when a name is given; true when the project exists.
  bool update_ephemeral_project(const std::string& id, std::optional<std::string> name);
  // Removes the project, its path entries, its sessions and their messages;
  // false (and no change) for an unknown id.
  bool delete_ephemeral_project(const std::string& id);

  // --- sessions ---

  // Stores a session whole, replacing one of the same id (created_at,
  // is_hidden, title_generated and title start afresh). A new id stored into
  // a full store first evicts the least recently used session. Only the last
  // max_messages_per_session messages are kept; message_count stays as given.
  // When the id is stored from another file_path and `may_replace` (called
  // with that path, under the store's lock) says no, nothing changes and
  // model::SessionHeldElsewhere is thrown.
  using MayReplace = std::function<bool(const std::string& stored_path)>;
  void insert_ephemeral_session(std::string session_id, std::string project_id,
                                std::string file_path, std::string ai_tool,
                                std::optional<std::string> title, std::uint64_t message_count,
                                std::uint64_t file_size, bool has_code, bool has_errors,
                                std::vector<EphemeralMessage> messages, model::FileMark mark = {},
                                const MayReplace& may_replace = {});
  // Stored size, count and largest sequence number; does not make the
  // session recent.
  model::IncrementalStart ephemeral_session_state(const std::string& session_id) const;
  // Adds messages to the session's list (creating the list even when the
  // session is not stored), keeping the last max_messages_per_session of
  // the list and the new ones, and counts every new one in message_count.
  // Returns the session's message count afterwards, 0 when the session is
  // not stored.
  std::uint64_t append_ephemeral_messages(const std::string& session_id,
                                          std::vector<EphemeralMessage> messages,
                                          std::uint64_t file_size, bool has_code, bool has_errors,
                                          model::FileMark mark = {});
  // The same for messages collected in a MessageTail (of this store's cap):
  // all of its count() are counted, its kept ones appended.
  std::uint64_t append_ephemeral_messages(const std::string& session_id, MessageTail messages,
                                          std::uint64_t file_size, bool has_code, bool has_errors,
                                          model::FileMark mark = {});
  // A copy of the session; reading it makes it the most recent one.
  std::optional<EphemeralSession> get_ephemeral_session(const std::string& session_id);
  // Sessions of one project (every session when none is given), hidden ones
  // only when include_hidden; newest created_at first.
  std::vector<EphemeralSession> list_ephemeral_sessions(
      const std::optional<std::string>& project_id, bool include_hidden) const;
  std::size_t count_ephemeral_sessions() const;
  // Sets the given fields and makes the session recent; a title can be set
  // but not cleared. True when the session exists.
  bool update_ephemeral_session(const std::string& session_id, std::optional<std::string> title,
                                std::optional<bool> is_hidden);
  // Removes the session and, when it existed, its messages. A message list
  // without a session is left alone.
  bool delete_ephemeral_session(const std::string& session_id);

  // --- messages ---

  std::vector<EphemeralMessage> get_ephemeral_messages(const std::string& session_id) const;
  // The first message of the session's list with that sequence number.
  std::optional<EphemeralMessage> find_ephemeral_message(const std::string& session_id,
                                                         std::int64_t sequence_num) const;

  // --- title support ---

  bool is_ephemeral_title_generated(const std::string& session_id) const;
  void mark_ephemeral_title_generated(const std::string& session_id);
  // The opening user messages of the session's transcript as prompt text:
  // up to 10 entries "user: <text>" (each text cut to 500 bytes), separated
  // by a blank line, at most 4000 bytes in all. None when the session is
  // unknown, the file can't be opened or it holds no user text.
  std::optional<std::string> ephemeral_user_messages(const std::string& session_id) const;

 private:
  template <class T>
  using Map = std::unordered_map<std::string, T, SeededStringHash>;

  // A strictly increasing steady time, so that recency never ties.
  std::chrono::steady_clock::time_point touch() noexcept;

  const std::uint64_t max_sessions_;
  const std::uint64_t max_messages_per_session_;

  mutable std::shared_mutex projects_mutex_;
  Map<EphemeralProject> projects_;
  mutable std::shared_mutex paths_mutex_;
  Map<std::string> project_ids_by_path_;
  mutable std::shared_mutex sessions_mutex_;
  Map<EphemeralSession> sessions_;
  mutable std::shared_mutex messages_mutex_;
  Map<std::vector<EphemeralMessage>> messages_;

  std::atomic<std::chrono::steady_clock::rep> last_touch_{0};
};

}  // namespace ormelk::ephemeral
