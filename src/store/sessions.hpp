// The session operations of the routes, each answered by whichever store is
// open. Reads give the JSON views the routes answer with (the database's come
// from its queries, the in-memory ones from store/views.hpp); the session and
// message views come as JSON text, the same for both stores. Where the
// in-memory store keeps less than the database (no markers, no full-text
// index, no appends or agent summaries) the answer for that mode is decided
// here, once per operation.
//
// Every operation throws ServiceError; a database failure is SQLite's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "db/session_queries.hpp"
#include "runtime/stop_signal.hpp"
#include "store/store.hpp"

namespace ormelk::store {

// A page of sessions, newest first, with the number of sessions that match:
// the JSON text {"sessions": [views], "total": n}. A project id names a
// project as resolve_project_id reads it (database) or exactly (in memory).
boost::asio::awaitable<std::string> list_sessions(SharedSessionStore store,
                                                  std::optional<std::string> project_id,
                                                  std::int64_t limit, std::int64_t offset,
                                                  bool include_hidden);

// The session-limit view: {"count", "limit": -1, "remaining": -1,
// "at_limit": false} from the database; {"current_sessions", "is_limited":
// false, "max_sessions": null, "storage": "ephemeral"} in memory.
boost::asio::awaitable<nlohmann::ordered_json> session_limit(SharedSessionStore store);

// The session's view as JSON text, or none.
boost::asio::awaitable<std::optional<std::string>> session_detail(SharedSessionStore store,
                                                                  std::string id);

// Sets the given fields; gives the update's time stamp (RFC 3339), or none
// when there is no such session.
boost::asio::awaitable<std::optional<std::string>> update_session(SharedSessionStore store,
                                                                  std::string id,
                                                                  std::optional<std::string> title,
                                                                  std::optional<bool> is_hidden);

// False when there is no such session.
boost::asio::awaitable<bool> delete_session(SharedSessionStore store, std::string id);

// A page of the session's messages in sequence order with their total: the
// JSON text {"messages": [views], "total": n}. No limit means all of them.
boost::asio::awaitable<std::string> session_messages(SharedSessionStore store, std::string id,
                                                     std::optional<std::int64_t> limit,
                                                     std::int64_t offset);

// Where a message's record lies in the transcript; none for an unknown
// session or sequence number.
boost::asio::awaitable<std::optional<db::MessageLocation>> message_location(
    SharedSessionStore store, std::string id, std::int64_t sequence_num);

// The session's transcript path, or none.
boost::asio::awaitable<std::optional<std::string>> session_file_path(SharedSessionStore store,
                                                                     std::string id);

// The session's full-text hits, best first (see query_session_fts), for `q`
// cut to base::bound_query, on a reader under the search limits of the
// database (a stopped search throws db::search_stop_error). Without
// a database there is no index: no hits and a total of 0, the only case
// with a total.
struct SearchHits {
  nlohmann::json results = nlohmann::json::array();
  std::optional<std::int64_t> total;
};
// `client`, when given, stops the search once set.
boost::asio::awaitable<SearchHits> search_session(
    SharedSessionStore store, std::string q, std::string id, std::int64_t limit,
    std::shared_ptr<const runtime::StopSignal> client = {});

// The session's markers (an array); none are kept in memory.
boost::asio::awaitable<nlohmann::json> session_markers(SharedSessionStore store, std::string id);

enum class MarkerDeletion {
  Deleted,
  NoSuchMarker,
  NotKept,  // the in-memory store keeps no markers
};
boost::asio::awaitable<MarkerDeletion> delete_marker(SharedSessionStore store, std::int64_t id);

// Why a write to one session stored nothing.
enum class SessionWriteMiss {
  NoSuchSession,
  NotKept,  // the in-memory store takes no such write
};
template <class T>
using SessionWrite = std::variant<T, SessionWriteMiss>;

// The append route's storing (see insert_appended_messages); not kept in
// memory.
boost::asio::awaitable<SessionWrite<db::AppendMessagesResult>> append_messages(
    SharedSessionStore store, std::string id, db::AppendMessagesInput input);

// The agent-summary route's storing, stamped now (see
// upsert_agent_summary_message); not kept in memory.
boost::asio::awaitable<SessionWrite<db::AgentSummaryResult>> update_agent_summary(
    SharedSessionStore store, std::string id, db::AgentSummaryInput input);

}  // namespace ormelk::store
