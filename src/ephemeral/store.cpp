/*
 * Keeps projects, sessions and message lists in hash maps and hands callers copies, so nothing
 * returned points into a map. Messages stored whole or appended both pass through keep_last, which
 * enforces the cap per session. Whatever uses a session stamps it through touch(), and the insert
 * of a new id into a full store drops the session with the smallest stamp. Where a method needs
 * two locks at once, it takes paths before projects and sessions before messages; a method that
 * reversed either pair could deadlock against the others.
 */
#include "ephemeral/store.hpp"

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <limits>
#include <mutex>
#include <random>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace ormelk::ephemeral {

namespace {

constexpr const char* kTarget = "ormelk::ephemeral";

std::string new_uuid_v4() {
  // The generator is local to the call, so threads share no generator state and need no lock here.
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// Appends `more` to `list`, keeping the last `cap` messages of both.
void keep_last(std::vector<EphemeralMessage>& list, std::vector<EphemeralMessage> more,
               std::uint64_t cap) {
  // With 4 held, 3 new and a cap of 5, the total is 7, so the 2 oldest held messages go and the 3
  // new ones follow the 2 left.
  const std::uint64_t total = list.size() + more.size();
  if (total > cap) {
    auto drop = static_cast<std::size_t>(total - cap);
    // The whole old list goes when the excess covers it, and the rest of the excess comes off the
    // front of the new messages. With 2 held, 6 new and a cap of 5, drop is 3: both old ones go,
    // then 1 new one, leaving 5. A cap of 0 leaves an empty list.
    if (drop >= list.size()) {
      drop -= list.size();
      more.erase(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(drop));
      list = std::move(more);
      return;
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  list.insert(list.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
}

}  // namespace

// Joins two draws of the random device into one seed; the shift by 32 needs a 64-bit std::size_t.
// The seed must not change afterwards, or keys already in a map could no longer be found.
SeededStringHash::SeededStringHash() {
  std::random_device device;
  seed_ = (static_cast<std::size_t>(device()) << 32) ^ static_cast<std::size_t>(device());
}

std::size_t SeededStringHash::operator()(const std::string& key) const noexcept {
  std::size_t seed = seed_;
  // Hashes by length rather than up to a terminator, so keys that differ only after a zero byte
  // still get their full contents mixed in.
  boost::hash_range(seed, key.data(), key.data() + key.size());
  return seed;
}

EphemeralStore::EphemeralStore(std::uint64_t max_sessions, std::uint64_t max_messages_per_session)
    : max_sessions_(max_sessions), max_messages_per_session_(max_messages_per_session) {}

std::chrono::steady_clock::time_point EphemeralStore::touch() noexcept {
  using clock = std::chrono::steady_clock;
  auto next = clock::now().time_since_epoch().count();
  auto last = last_touch_.load(std::memory_order_relaxed);
  for (;;) {
    // Takes the clock's value unless it is not past the last stamp. If both are 100 the candidate
    // is 101; if another thread stores 101 first, the failed exchange loads that into last and the
    // next try is 102.
    const auto candidate = std::max(next, last + 1);
    // Relaxed order is enough because only the uniqueness and growth of this one value matter; the
    // session fields it is written to are guarded by sessions_mutex_.
    if (last_touch_.compare_exchange_weak(last, candidate, std::memory_order_relaxed)) {
      return clock::time_point(clock::duration(candidate));
    }
  }
}

// --- projects ---

std::string EphemeralStore::get_or_create_ephemeral_project(const std::string& folder_path,
                                                            const std::string& name) {
  {
    // The common case, a folder already known, needs only the shared lock. The given name is
    // ignored then, so a renamed project keeps its name.
    std::shared_lock paths_lock(paths_mutex_);
    if (auto it = project_ids_by_path_.find(folder_path); it != project_ids_by_path_.end()) {
      return it->second;
    }
  }
  // Made before the exclusive lock to keep that lock short; the id is simply dropped if another
  // caller has created the project meanwhile.
  std::string id = new_uuid_v4();
  {
    // Holding the path index for writing while the project is created makes
    // the miss-then-create step atomic: a second caller for the same folder
    // finds the first caller's project here.
    std::unique_lock paths_lock(paths_mutex_);
    // A shared lock can't be upgraded, so another thread may have added the folder between the two
    // locks. Without this second look the folder would get two projects.
    if (auto it = project_ids_by_path_.find(folder_path); it != project_ids_by_path_.end()) {
      return it->second;
    }
    // Both maps change under both locks, so find_ephemeral_project_by_path can't meet a path entry
    // whose project is not there yet.
    std::unique_lock projects_lock(projects_mutex_);
    projects_.insert_or_assign(id, EphemeralProject{id, name, folder_path, base::now_rfc3339()});
    project_ids_by_path_.insert_or_assign(folder_path, id);
  }
  base::log_info(kTarget, "Ephemeral: auto-created project '{}' for {}", name, folder_path);
  return id;
}

std::optional<EphemeralProject> EphemeralStore::get_ephemeral_project(const std::string& id) const {
  std::shared_lock lock(projects_mutex_);
  if (auto it = projects_.find(id); it != projects_.end()) return it->second;
  return std::nullopt;
}

std::vector<EphemeralProject> EphemeralStore::list_ephemeral_projects() const {
  std::vector<EphemeralProject> out;
  {
    std::shared_lock lock(projects_mutex_);
    out.reserve(projects_.size());
    for (const auto& [id, project] : projects_) out.push_back(project);
  }
  // Sorts the copies after the lock is released. Projects with equal names come in no fixed order,
  // since std::sort is not stable.
  std::sort(out.begin(), out.end(),
            [](const EphemeralProject& a, const EphemeralProject& b) { return a.name < b.name; });
  return out;
}

std::optional<EphemeralProject> EphemeralStore::find_ephemeral_project_by_path(
    const std::string& folder_path) const {
  // Stays held during the project lookup: path_it points into the index, and a delete can't remove
  // the project between the two lookups.
  std::shared_lock paths_lock(paths_mutex_);
  auto path_it = project_ids_by_path_.find(folder_path);
  if (path_it == project_ids_by_path_.end()) return std::nullopt;
  std::shared_lock projects_lock(projects_mutex_);
  if (auto it = projects_.find(path_it->second); it != projects_.end()) return it->second;
  return std::nullopt;
}

bool EphemeralStore::update_ephemeral_project(const std::string& id,
                                              std::optional<std::string> name) {
  std::unique_lock lock(projects_mutex_);
  auto it = projects_.find(id);
  if (it == projects_.end()) return false;
  if (name) it->second.name = std::move(*name);
  return true;
}

bool EphemeralStore::delete_ephemeral_project(const std::string& id) {
  {
    std::unique_lock paths_lock(paths_mutex_);
    std::unique_lock projects_lock(projects_mutex_);
    if (projects_.erase(id) == 0) return false;
    // The index is keyed by folder, so finding entries by project id takes a scan of all of it.
    std::erase_if(project_ids_by_path_, [&](const auto& entry) { return entry.second == id; });
  }
  std::unique_lock sessions_lock(sessions_mutex_);
  std::unique_lock messages_lock(messages_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.project_id == id) {
      // Must come before the session is erased, because the key it->first lives in that session's
      // node.
      messages_.erase(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

// --- sessions ---

void EphemeralStore::insert_ephemeral_session(std::string session_id, std::string project_id,
                                              std::string file_path, std::string ai_tool,
                                              std::optional<std::string> title,
                                              std::uint64_t message_count, std::uint64_t file_size,
                                              bool has_code, bool has_errors,
                                              std::vector<EphemeralMessage> messages,
                                              model::FileMark mark, const MayReplace& may_replace) {
  std::vector<EphemeralMessage> kept;
  // Trimmed before any lock is taken, so a long transcript doesn't hold up other threads. With a
  // cap of 3 and 5 messages, the last 3 remain.
  keep_last(kept, std::move(messages), max_messages_per_session_);

  EphemeralSession session;
  session.id = session_id;
  session.project_id = std::move(project_id);
  session.file_path = std::move(file_path);
  session.ai_tool = std::move(ai_tool);
  session.created_at = base::now_rfc3339();
  session.title = std::move(title);
  session.message_count = message_count;
  session.file_size = file_size;
  session.has_code = has_code;
  session.has_errors = has_errors;
  session.mark = mark;

  // Eviction and insertion under one sessions lock, so concurrent stores of
  // new ids can't both pass the size check and overfill the store.
  std::optional<std::string> evicted;
  {
    std::unique_lock sessions_lock(sessions_mutex_);
    // Comes before the eviction so that a refusal leaves the store untouched. An empty
    // may_replace, or the same file path, allows the replacement without asking.
    if (auto held = sessions_.find(session_id); held != sessions_.end() && may_replace &&
                                                held->second.file_path != session.file_path &&
                                                !may_replace(held->second.file_path)) {
      throw model::SessionHeldElsewhere(held->second.file_path);
    }
    // Replacing a held id doesn't grow the map, so it evicts nothing. The empty check keeps
    // begin() valid when max_sessions_ is 0; such a store still takes one session and swaps it for
    // each new id.
    if (!sessions_.empty() && sessions_.size() >= max_sessions_ &&
        !sessions_.contains(session_id)) {
      auto victim = sessions_.begin();
      // A linear scan over all sessions; stamps from touch() are distinct, so the choice of victim
      // doesn't depend on map order.
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.last_accessed < victim->second.last_accessed) victim = it;
      }
      // Copied out first, as erasing the victim destroys its key, which is still needed for the
      // message list and the log.
      evicted = victim->first;
      sessions_.erase(victim);
    }
    session.last_accessed = touch();
    sessions_.insert_or_assign(session_id, std::move(session));

    // Taken while the sessions lock is still held, so ephemeral_session_state, which holds both,
    // can't pair the new session with the old messages.
    std::unique_lock messages_lock(messages_mutex_);
    if (evicted) messages_.erase(*evicted);
    messages_.insert_or_assign(std::move(session_id), std::move(kept));
  }
  if (evicted) {
    base::log_debug(kTarget, "Ephemeral: evicting session {} (LRU)",
                    std::string(base::cut_chars(*evicted, 8)));
  }
}

model::IncrementalStart EphemeralStore::ephemeral_session_state(
    const std::string& session_id) const {
  // The counters are unsigned but the result is signed; clamping turns a value above the signed
  // maximum into that maximum instead of a negative number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  model::IncrementalStart start;
  std::shared_lock sessions_lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    start.file_size = static_cast<std::int64_t>(std::min(it->second.file_size, kMax));
    start.message_count = static_cast<std::int64_t>(std::min(it->second.message_count, kMax));
    start.file_path = it->second.file_path;
    start.mark = it->second.mark;
  }
  std::shared_lock messages_lock(messages_mutex_);
  // Looked up even when the session is unknown, as an append can leave a list without one. With no
  // messages, max_sequence keeps its default.
  if (auto it = messages_.find(session_id); it != messages_.end() && !it->second.empty()) {
    start.max_sequence =
        std::max_element(it->second.begin(), it->second.end(), [](const auto& a, const auto& b) {
          return a.sequence_num < b.sequence_num;
        })->sequence_num;
  }
  return start;
}

std::uint64_t EphemeralStore::append_ephemeral_messages(const std::string& session_id,
                                                        std::vector<EphemeralMessage> messages,
                                                        std::uint64_t file_size, bool has_code,
                                                        bool has_errors, model::FileMark mark) {
  MessageTail tail(max_messages_per_session_);
  // The tail gets this store's cap, and messages are moved out of the caller's vector by index
  // rather than copied.
  tail.add(messages.size(), [&](std::size_t i) { return std::move(messages[i]); });
  return append_ephemeral_messages(session_id, std::move(tail), file_size, has_code, has_errors,
                                   mark);
}

std::uint64_t EphemeralStore::append_ephemeral_messages(const std::string& session_id,
                                                        MessageTail messages,
                                                        std::uint64_t file_size, bool has_code,
                                                        bool has_errors, model::FileMark mark) {
  // The number added and the number kept can differ: 12 messages through a tail with a cap of 5
  // raise message_count by 12.
  const std::uint64_t added = messages.count();
  std::vector<EphemeralMessage> kept = messages.take();
  std::uint64_t count = 0;
  std::unique_lock sessions_lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    auto& session = it->second;
    session.message_count += added;
    session.file_size = file_size;
    session.mark = mark;
    // The flags only ever turn on here, since earlier messages may have had code or errors that
    // the new ones lack. File size and mark, by contrast, are replaced by the latest values.
    session.has_code = session.has_code || has_code;
    session.has_errors = session.has_errors || has_errors;
    session.last_accessed = touch();
    count = session.message_count;
  }
  std::unique_lock messages_lock(messages_mutex_);
  // Operator [] creates the list for an unknown id. The cap is applied again because old and new
  // messages together may exceed it, even if the new ones alone don't.
  keep_last(messages_[session_id], std::move(kept), max_messages_per_session_);
  return count;
}

std::optional<EphemeralSession> EphemeralStore::get_ephemeral_session(
    const std::string& session_id) {
  // Exclusive although this looks like a read, because it writes last_accessed.
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  it->second.last_accessed = touch();
  return it->second;
}

std::vector<EphemeralSession> EphemeralStore::list_ephemeral_sessions(
    const std::optional<std::string>& project_id, bool include_hidden) const {
  std::vector<EphemeralSession> out;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (project_id && session.project_id != *project_id) continue;
    if (session.is_hidden && !include_hidden) continue;
    out.push_back(session);
  }
  // Compares timestamps as text, which matches time order as long as now_rfc3339() writes one
  // format and one offset.
  std::sort(out.begin(), out.end(), [](const EphemeralSession& a, const EphemeralSession& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

std::size_t EphemeralStore::count_ephemeral_sessions() const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.size();
}

bool EphemeralStore::update_ephemeral_session(const std::string& session_id,
                                              std::optional<std::string> title,
                                              std::optional<bool> is_hidden) {
  std::unique_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  if (title) it->second.title = std::move(*title);
  if (is_hidden) it->second.is_hidden = *is_hidden;
  // Runs even when neither field is given, so an empty update still protects the session from
  // eviction for a while.
  it->second.last_accessed = touch();
  return true;
}

bool EphemeralStore::delete_ephemeral_session(const std::string& session_id) {
  std::unique_lock sessions_lock(sessions_mutex_);
  if (sessions_.erase(session_id) == 0) return false;
  // With the sessions lock still held, a concurrent insert of the same id can't store its new
  // messages just before this erase removes them.
  std::unique_lock messages_lock(messages_mutex_);
  messages_.erase(session_id);
  return true;
}

// --- messages ---

std::vector<EphemeralMessage> EphemeralStore::get_ephemeral_messages(
    const std::string& session_id) const {
  std::shared_lock lock(messages_mutex_);
  if (auto it = messages_.find(session_id); it != messages_.end()) return it->second;
  return {};
}

std::optional<EphemeralMessage> EphemeralStore::find_ephemeral_message(
    const std::string& session_id, std::int64_t sequence_num) const {
  std::shared_lock lock(messages_mutex_);
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return std::nullopt;
  // Scans from the front, since order isn't guaranteed. A message trimmed by the cap isn't found,
  // though message_count still includes it.
  for (const auto& message : it->second) {
    if (message.sequence_num == sequence_num) return message;
  }
  return std::nullopt;
}

// --- title support ---

bool EphemeralStore::is_ephemeral_title_generated(const std::string& session_id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.title_generated;
}

void EphemeralStore::mark_ephemeral_title_generated(const std::string& session_id) {
  std::unique_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    it->second.title_generated = true;
  }
}

}  // namespace ormelk::ephemeral
