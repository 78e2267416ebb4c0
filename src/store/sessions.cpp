/*
 * Answers the session operations from the open store, in memory directly and otherwise through a
 * job that is run on the database and awaited. Pages of sessions and messages are written as JSON
 * text into one string: page_json writes the frame and calls back for the array and the total. In
 * memory that callback runs inside the coroutine; with a database the whole page is built inside
 * the job, where the connection is at hand. Writes turn a zero count or an empty result into none,
 * false or a named reason. What the in-memory store does not keep is answered before a job is
 * built.
 */
#include "store/sessions.hpp"

#include <limits>
#include <utility>

#include "base/query_bound.hpp"
#include "base/time.hpp"
#include "db/blocking.hpp"
#include "db/search_limit.hpp"
#include "store/paging.hpp"
#include "store/views.hpp"

namespace ormelk::store {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Generous sizes of one view, for the room a page is given up front.
constexpr std::size_t kSessionViewBytes = 1024;
// These sizes are estimates, not bounds: a longer view still fits, because the string grows past
// its reserved room when it must.
constexpr std::size_t kMessageViewBytes = 4096;

// Room for a page of `limit` views of `view_bytes` each (no limit: as many as
// the cap holds). Written into room that is already there, a page is not grown
// through ever larger copies, each on fresh memory; room that stays unused is
// never touched.
std::size_t page_room(std::optional<std::int64_t> limit, std::size_t view_bytes) {
  // The cap is 1 MiB, which holds 1024 session views or 256 message views at the sizes above.
  constexpr std::size_t kMostRoom = std::size_t{1} << 20;
  // The sign is tested before the cast, as a negative limit would otherwise become a huge count.
  // Dividing the cap, not multiplying the limit, keeps the test from overflowing: a limit of the
  // largest int64 simply gets the cap.
  if (!limit || *limit < 0 || static_cast<std::uint64_t>(*limit) > kMostRoom / view_bytes) {
    return kMostRoom;
  }
  // A limit of 50 sessions gives 50 * 1024 + 64 = 51264 bytes. The extra 64 leave room for the
  // frame around the views, so a limit of 0 still reserves something.
  return static_cast<std::size_t>(*limit) * view_bytes + 64;
}

// The page object {"<name>": [views], "total": n}: `write_views(out)` writes
// the array and gives the total.
template <class WriteViews>
std::string page_json(std::string_view name, std::size_t room, WriteViews write_views) {
  std::string page;
  page.reserve(room);
  base::JsonWriter out(page);
  out.begin_object();
  out.key(name);
  // The key is already out, so the callback must write exactly one value, the array. The total
  // follows the array because it is known once the callback returns.
  const std::int64_t total = write_views(out);
  out.key("total");
  out.integer(total);
  out.end_object();
  return page;
}

}  // namespace

asio::awaitable<std::string> list_sessions(SharedSessionStore store,
                                           std::optional<std::string> project_id,
                                           std::int64_t limit, std::int64_t offset,
                                           bool include_hidden) {
  if (const auto* memory = store->in_memory()) {
    auto matching = (*memory)->list_ephemeral_sessions(project_id, include_hidden);
    // Capturing by reference works because page_json calls this before it returns, with no
    // suspension in between. It empties `matching`, so it can be run once.
    const auto write_views = [&](base::JsonWriter& out) {
      // The total has to be taken before the list is moved into cut_page; it counts all matches,
      // not those on the page.
      const auto total = static_cast<std::int64_t>(matching.size());
      out.begin_array();
      for (const auto& session : cut_page(std::move(matching), offset, limit)) {
        write_ephemeral_session(out, session);
      }
      out.end_array();
      return total;
    };
    co_return page_json("sessions", page_room(limit, kSessionViewBytes), write_views);
  }
  // The outer lambda holds copies, so the job does not depend on the coroutine's variables. The
  // inner one may capture by reference, since it runs and ends within the job's own call.
  auto job = [project_id, limit, offset, include_hidden](db::Connection& c) {
    return page_json("sessions", page_room(limit, kSessionViewBytes), [&](base::JsonWriter& out) {
      return db::write_sessions_page(c, out, project_id, limit, offset, include_hidden);
    });
  };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<ordered_json> session_limit(SharedSessionStore store) {
  // An ordered_json keeps the order of insertion, so the order of the assignments below is the
  // order of the members in the answer. Moving a line changes the text.
  ordered_json view = ordered_json::object();
  if (const auto* memory = store->in_memory()) {
    view["current_sessions"] = static_cast<std::uint64_t>((*memory)->count_ephemeral_sessions());
    view["is_limited"] = false;
    view["max_sessions"] = nullptr;
    view["storage"] = "ephemeral";
    co_return view;
  }
  auto job = [](SQLite::Database& c) { return db::count_sessions(c); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  const std::int64_t count = co_await std::move(task);
  view["count"] = count;
  // These three values are fixed and do not depend on the count: with a database no session limit
  // is applied here.
  view["limit"] = -1;
  view["remaining"] = -1;
  view["at_limit"] = false;
  co_return view;
}

asio::awaitable<std::optional<std::string>> session_detail(SharedSessionStore store,
                                                           std::string id) {
  if (const auto* memory = store->in_memory()) {
    auto session = (*memory)->get_ephemeral_session(id);
    if (!session) co_return std::nullopt;
    // The writer appends to `detail`, which then holds the finished text. The database branch gets
    // such text ready-made from its query.
    std::string detail;
    base::JsonWriter out(detail);
    write_ephemeral_session(out, *session);
    co_return detail;
  }
  auto job = [id](SQLite::Database& c) { return db::load_session_detail(c, id); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<std::string>> update_session(SharedSessionStore store, std::string id,
                                                           std::optional<std::string> title,
                                                           std::optional<bool> is_hidden) {
  if (const auto* memory = store->in_memory()) {
    if (!(*memory)->update_ephemeral_session(id, title, is_hidden)) co_return std::nullopt;
    co_return base::now_rfc3339();
  }
  // The job takes a copy of the stamp, so this one is still there to be returned and equals the
  // one passed to the row's update.
  std::string stamp = base::now_rfc3339();
  auto job = [stamp, id, title, is_hidden](SQLite::Database& c) {
    return db::update_session_row(c, stamp, id, title, is_hidden);
  };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t changed = co_await std::move(task);
  // No changed row means there is no such session, and the stamp is dropped.
  if (changed == 0) co_return std::nullopt;
  co_return stamp;
}

asio::awaitable<bool> delete_session(SharedSessionStore store, std::string id) {
  if (const auto* memory = store->in_memory()) co_return (*memory)->delete_ephemeral_session(id);
  auto job = [id](SQLite::Database& c) { return db::delete_session_row(c, id); };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const std::int64_t deleted = co_await std::move(task);
  co_return deleted != 0;
}

asio::awaitable<std::string> session_messages(SharedSessionStore store, std::string id,
                                              std::optional<std::int64_t> limit,
                                              std::int64_t offset) {
  if (const auto* memory = store->in_memory()) {
    auto all = (*memory)->get_ephemeral_messages(id);
    const auto write_views = [&](base::JsonWriter& out) {
      const std::uint64_t n = all.size();
      // Offset and limit are read as unsigned, as cut_page does. A negative offset lies beyond the
      // end and gives no views; a negative limit takes everything from the offset on.
      const auto first = static_cast<std::uint64_t>(offset);
      const auto most = limit ? static_cast<std::uint64_t>(*limit) : n;
      out.begin_array();
      // `i` is the position in the list and `taken` the number written. With 10 messages, offset 8
      // and limit 5, the loop writes items 8 and 9 and stops at the end; the total is still 10.
      for (std::uint64_t i = first, taken = 0; i < n && taken < most; ++i, ++taken) {
        write_ephemeral_message(out, all[i], id);
      }
      out.end_array();
      return static_cast<std::int64_t>(n);
    };
    co_return page_json("messages", page_room(limit, kMessageViewBytes), write_views);
  }
  // The query takes a plain number, so a missing limit becomes the largest int64. page_room
  // answers that value with its cap, just as it does for no limit.
  const std::int64_t most = limit.value_or(std::numeric_limits<std::int64_t>::max());
  auto job = [id, most, offset](db::Connection& c) {
    return page_json("messages", page_room(most, kMessageViewBytes), [&](base::JsonWriter& out) {
      return db::write_session_messages_page(c, out, id, most, offset);
    });
  };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<db::MessageLocation>> message_location(SharedSessionStore store,
                                                                     std::string id,
                                                                     std::int64_t sequence_num) {
  if (const auto* memory = store->in_memory()) {
    // Both records are needed: the transcript path is kept with the session, the byte range with
    // the message. If either is missing there is no location.
    auto session = (*memory)->get_ephemeral_session(id);
    if (!session) co_return std::nullopt;
    auto message = (*memory)->find_ephemeral_message(id, sequence_num);
    if (!message) co_return std::nullopt;
    co_return db::MessageLocation{session->file_path, message->byte_offset, message->byte_length};
  }
  auto job = [id, sequence_num](SQLite::Database& c) {
    return db::load_message_location(c, id, sequence_num);
  };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<std::string>> session_file_path(SharedSessionStore store,
                                                              std::string id) {
  if (const auto* memory = store->in_memory()) {
    auto session = (*memory)->get_ephemeral_session(id);
    if (!session) co_return std::nullopt;
    co_return session->file_path;
  }
  auto job = [id](SQLite::Database& c) { return db::load_session_file_path(c, id); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<SearchHits> search_session(SharedSessionStore store, std::string q, std::string id,
                                           std::int64_t limit,
                                           std::shared_ptr<const runtime::StopSignal> client) {
  // The results start as an empty array and the total as unset, so the in-memory branch has just
  // the total to fill in.
  SearchHits hits;
  if (store->in_memory()) {
    hits.total = 0;
    co_return hits;
  }
  // The query is cut to the search bound before it reaches the database.
  auto job = [q = std::string(base::bound_query(q)), id, limit](db::Connection& reader) {
    return db::query_session_fts(reader, q, id, limit);
  };
  const db::Database& database = **store->database();
  // The limits are drawn from the same database that runs the search, and they take over the
  // client's stop signal. The total stays unset on this path, which tells the caller that an index
  // was searched.
  auto task = db::run_db_search_blocking(database, db::search_limits(database, std::move(client)),
                                         std::move(job));
  hits.results = co_await std::move(task);
  co_return hits;
}

asio::awaitable<json> session_markers(SharedSessionStore store, std::string id) {
  // An explicit array is needed, since a default json value would be null and not an empty list.
  if (store->in_memory()) co_return json::array();
  auto job = [id](SQLite::Database& c) { return db::load_session_markers(c, id); };
  auto task = db::run_db_read_blocking(**store->database(), std::move(job));
  co_return co_await std::move(task);
}

asio::awaitable<MarkerDeletion> delete_marker(SharedSessionStore store, std::int64_t id) {
  // This is answered without looking at the id, so callers can tell a store without markers from a
  // marker that does not exist.
  if (store->in_memory()) co_return MarkerDeletion::NotKept;
  auto job = [id](SQLite::Database& c) { return db::delete_marker_row(c, id); };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  const bool deleted = co_await std::move(task);
  if (!deleted) co_return MarkerDeletion::NoSuchMarker;
  co_return MarkerDeletion::Deleted;
}

asio::awaitable<SessionWrite<db::AppendMessagesResult>> append_messages(
    SharedSessionStore store, std::string id, db::AppendMessagesInput input) {
  if (store->in_memory()) co_return SessionWriteMiss::NotKept;
  // The input is moved into the job because nothing here needs it afterwards, which spares a copy
  // of the messages.
  auto job = [id, input = std::move(input)](db::Connection& c) {
    return db::insert_appended_messages(c, id, input);
  };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  std::optional<db::AppendMessagesResult> stored = co_await std::move(task);
  // An empty result means the session was not found. Otherwise the value is moved out of the
  // optional and becomes the first alternative of the variant.
  if (!stored) co_return SessionWriteMiss::NoSuchSession;
  co_return std::move(*stored);
}

asio::awaitable<SessionWrite<db::AgentSummaryResult>> update_agent_summary(
    SharedSessionStore store, std::string id, db::AgentSummaryInput input) {
  if (store->in_memory()) co_return SessionWriteMiss::NotKept;
  // The stamp is made while the job is being built, so it marks when the request was handled and
  // not when the job gets its turn on the database.
  auto job = [id, input = std::move(input), stamp = base::now_rfc3339()](db::Connection& c) {
    return db::upsert_agent_summary_message(c, id, input, stamp);
  };
  auto task = db::run_db_blocking(**store->database(), std::move(job));
  std::optional<db::AgentSummaryResult> stored = co_await std::move(task);
  if (!stored) co_return SessionWriteMiss::NoSuchSession;
  co_return std::move(*stored);
}

}  // namespace ormelk::store
