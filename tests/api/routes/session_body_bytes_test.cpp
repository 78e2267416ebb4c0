// The session list, detail and messages bodies byte for byte against value
// trees built from the same rows and printed the way every other JSON body
// is: texts with escapes, non-ASCII and invalid UTF-8 in both stores.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "db/columns.hpp"
#include "support/session_harness.hpp"

namespace ormelk::api::body_bytes_test {
namespace {

using nlohmann::json;
using testing::SessionHarness;

// Valid UTF-8 with characters of one to four bytes, control characters, quotes and a backslash.
// The NUL is appended on its own because a string built from a literal would end at it.
const std::string kAwkward =
    std::string("tab\tnl\ncr\rbs\bff\f ctl\x01\x1F\x7F nul") + std::string(1, '\0') +
    " \"quoted\" back\\slash caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end";
// Three kinds of fault: a lead byte followed by a plain character, an encoded surrogate, and a
// four-byte character cut after three bytes.
const std::string kInvalid = "bad \xC3( \xED\xA0\x80 \xF0\x9F\x98 cut";

// Prints compactly, leaves non-ASCII characters unescaped and turns invalid bytes into U+FFFD
// where the default handler would throw. Objects of this JSON type keep their keys sorted, so the
// order of the assignments in the tree builders has no effect on the bytes compared.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The total is passed separately because it can exceed the number of rows: it also counts rows
// outside the page and rows that could not be converted.
json page(const char* name, json rows, std::int64_t total) {
  json body = json::object();
  body[name] = std::move(rows);
  body["total"] = total;
  return body;
}

// ---- the database's rows as value trees ----

json text_or_null(const SQLite::Statement& row, int index) {
  // A NULL column becomes an explicit null, so the key is present in the body either way.
  auto value = db::column_optional_text(row, index);
  return value ? json(*value) : json(nullptr);
}

json int_or_null(const SQLite::Statement& row, int index) {
  auto value = db::column_optional_int64(row, index);
  return value ? json(*value) : json(nullptr);
}

bool flag(const SQLite::Statement& row, int index) { return db::column_int64(row, index) != 0; }

// The indexes follow the column order of kSessionColumns; a column added or moved there must be
// changed here too.
json db_session_tree(const SQLite::Statement& row) {
  json s = json::object();
  s["id"] = db::column_text(row, 0);
  s["project_id"] = db::column_text(row, 1);
  s["file_path"] = db::column_text(row, 2);
  s["title"] = text_or_null(row, 3);
  s["ai_tool"] = db::column_text(row, 4);
  s["message_count"] = db::column_int64(row, 5);
  s["duration_ms"] = int_or_null(row, 6);
  s["has_code"] = flag(row, 7);
  s["has_errors"] = flag(row, 8);
  s["is_hidden"] = flag(row, 9);
  s["created_at"] = db::column_text(row, 10);
  s["indexed_at"] = db::column_text(row, 11);
  return s;
}

// The indexes follow kMessageColumns. The session id is not among those columns, so the caller
// supplies it, and it must be the one the query filters on.
json db_message_tree(const SQLite::Statement& row, const std::string& session_id) {
  json m = json::object();
  m["id"] = db::column_int64(row, 0);
  m["sequence_num"] = db::column_int64(row, 1);
  m["role"] = db::column_text(row, 2);
  m["content_preview"] = text_or_null(row, 3);
  m["search_content"] = text_or_null(row, 4);
  m["has_code"] = flag(row, 5);
  m["has_error"] = flag(row, 6);
  m["has_file_changes"] = flag(row, 7);
  m["tool_name"] = text_or_null(row, 8);
  m["tool_type"] = text_or_null(row, 9);
  m["tool_summary"] = text_or_null(row, 10);
  m["byte_offset"] = db::column_int64(row, 11);
  m["byte_length"] = db::column_int64(row, 12);
  m["input_tokens"] = int_or_null(row, 13);
  m["output_tokens"] = int_or_null(row, 14);
  m["cache_read_tokens"] = int_or_null(row, 15);
  m["cache_creation_tokens"] = int_or_null(row, 16);
  m["model"] = text_or_null(row, 17);
  m["timestamp"] = db::column_text(row, 18);
  m["session_id"] = session_id;
  return m;
}

// The rows of `sql` that convert, as trees; rows that do not are left out.
template <class Build>
json rows_of(SessionHarness& h, const std::string& sql, Build build) {
  // The writer stays locked until all rows are built, so the rows come from one undisturbed read.
  db::ConnectionGuard guard = h.db()->writer->lock();
  SQLite::Statement statement(guard.connection(), sql);
  json rows = json::array();
  while (statement.executeStep()) {
    // push_back runs only after `build` has returned, so a row whose conversion throws halfway
    // adds nothing, not even a partial object.
    try {
      rows.push_back(build(statement));
    } catch (const base::ServiceError&) {
    }
  }
  return rows;
}

constexpr const char* kSessionColumns =
    "SELECT id, project_id, file_path, title, ai_tool, message_count, duration_ms, has_code, "
    "has_errors, is_hidden, created_at, indexed_at FROM sessions ";
constexpr const char* kMessageColumns =
    "SELECT id, sequence_num, role, content_preview, search_content, has_code, has_error, "
    "has_file_changes, tool_name, tool_type, tool_summary, byte_offset, byte_length, input_tokens, "
    "output_tokens, cache_read_tokens, cache_creation_tokens, model, timestamp "
    "FROM session_messages ";

// A SQL literal of arbitrary bytes stored as TEXT.
std::string text_literal(const std::string& bytes) {
  // Hex digits carry quotes, NULs and invalid UTF-8 through the SQL text unchanged. A backslash
  // and a quote, bytes 5C and 22, become CAST(x'5C22' AS TEXT). The loop reads unsigned chars, so
  // bytes above 7F also split into two indexes from 0 to 15.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return "CAST(x'" + hex + "' AS TEXT)";
}

// Changes stored rows to hold awkward and invalid text, then compares each route's body with a
// tree read straight from the tables. The expected side thus shares the data but not the code that
// prints the body.
TEST(SessionBodyBytes, DatabasePagesPrintLikeTheirTrees) {
  SessionHarness h{SessionHarness::Mode::Database};
  const std::string a = "55604662-cf2a-4331-851a-ec234028f8ca";
  const std::string b = "d6e0bada-1959-4eec-a9d2-0bfade768d8f";
  const std::string c = "4d5611e5-241a-462a-8d15-5122611a9569";
  for (const auto& id : {a, b, c}) h.ingest_fixture(id + ".jsonl");
  {
    // The block ends before rows_of locks the writer again and before the routes are called.
    db::ConnectionGuard guard = h.db()->writer->lock();
    const std::string first =
        "(SELECT MIN(id) FROM session_messages WHERE session_id = '" + a + "')";
    guard->exec("UPDATE session_messages SET content_preview = " + text_literal(kAwkward) +
                ", search_content = " + text_literal(kAwkward + kAwkward) + ", tool_summary = " +
                text_literal("\\\"") + ", model = 'm\\u0000' WHERE id = " + first);
    // Not UTF-8: this message and one session are left out of their lists.
    guard->exec("UPDATE session_messages SET content_preview = " + text_literal(kInvalid) +
                " WHERE id = " + first + " + 1");
    guard->exec("UPDATE sessions SET title = " + text_literal(kAwkward) +
                ", duration_ms = 1234 WHERE id = '" + a + "'");
    guard->exec("UPDATE sessions SET title = NULL, file_path = " + text_literal(kInvalid) +
                " WHERE id = '" + b + "'");
  }

  const json sessions =
      rows_of(h, std::string(kSessionColumns) + "ORDER BY created_at DESC", db_session_tree);
  // Three sessions are stored and the one with the invalid file_path drops out. The check also
  // guards against an expected list that is empty by mistake.
  ASSERT_EQ(sessions.size(), 2u);
  auto list = h.call("GET", "/api/sessions?include_hidden=true");
  EXPECT_EQ(list.content_type, "application/json");
  // The total is 3 although two sessions are listed: the count includes the one left out.
  EXPECT_EQ(list.body, dump(page("sessions", sessions, 3)));

  const json one =
      rows_of(h, std::string(kSessionColumns) + "WHERE id = '" + a + "'", db_session_tree)[0];
  EXPECT_EQ(h.call("GET", "/api/sessions/" + a).body, dump(one));

  const std::string order = "WHERE session_id = '" + a + "' ORDER BY sequence_num";
  const auto build = [&](const SQLite::Statement& row) { return db_message_tree(row, a); };
  const json messages = rows_of(h, kMessageColumns + order, build);
  // Adds back the message whose preview is not UTF-8, which counts in the total but is missing
  // from the rows.
  const auto total = static_cast<std::int64_t>(messages.size()) + 1;
  auto all = h.call("GET", "/api/sessions/" + a + "/messages");
  EXPECT_EQ(all.content_type, "application/json");
  EXPECT_EQ(all.body, dump(page("messages", messages, total)));
  EXPECT_NE(all.body.find(R"(ctl\u0001\u001f)"), std::string::npos);

  // LIMIT and OFFSET act on the stored rows, before unconvertible ones are dropped, so a page can
  // hold fewer than three messages. The total remains that of the whole session.
  const json some = rows_of(h, kMessageColumns + order + " LIMIT 3 OFFSET 1", build);
  EXPECT_EQ(h.call("GET", "/api/sessions/" + a + "/messages?limit=3&offset=1").body,
            dump(page("messages", some, total)));
}

// ---- the in-memory records as value trees ----

json lossy_or_null(const std::optional<std::string>& value) {
  // In-memory text that is not UTF-8 gets replacement characters, where the database routes leave
  // out the whole row.
  return value ? json(base::to_utf8_lossy(*value)) : json(nullptr);
}

json memory_int_or_null(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

// Has no duration_ms, is_hidden or indexed_at, which the database's session tree does have. Fields
// put in unconverted, such as project_id, rely on dump() to replace invalid bytes.
json memory_session_tree(const ephemeral::EphemeralSession& s) {
  json out = json::object();
  out["ai_tool"] = base::to_utf8_lossy(s.ai_tool);
  out["created_at"] = s.created_at;
  out["file_path"] = base::to_utf8_lossy(s.file_path);
  out["has_code"] = s.has_code;
  out["has_errors"] = s.has_errors;
  out["id"] = base::to_utf8_lossy(s.id);
  out["message_count"] = s.message_count;
  out["project_id"] = s.project_id;
  out["title"] = lossy_or_null(s.title);
  return out;
}

// Unlike the database's tree it has neither id nor search_content.
json memory_message_tree(const ephemeral::EphemeralMessage& m, const std::string& session_id) {
  json view = json::object();
  view["byte_length"] = m.byte_length;
  view["byte_offset"] = m.byte_offset;
  view["cache_creation_tokens"] = memory_int_or_null(m.cache_creation_tokens);
  view["cache_read_tokens"] = memory_int_or_null(m.cache_read_tokens);
  // A missing preview prints as an empty string, while the other optional fields print as null.
  view["content_preview"] = base::to_utf8_lossy(m.content_preview.value_or(""));
  view["has_code"] = m.has_code;
  view["has_error"] = m.has_error;
  view["has_file_changes"] = m.has_file_changes;
  view["input_tokens"] = memory_int_or_null(m.input_tokens);
  view["model"] = lossy_or_null(m.model);
  view["output_tokens"] = memory_int_or_null(m.output_tokens);
  view["role"] = base::to_utf8_lossy(m.role);
  view["sequence_num"] = m.sequence_num;
  view["session_id"] = session_id;
  view["timestamp"] = base::to_utf8_lossy(m.timestamp);
  view["tool_name"] = lossy_or_null(m.tool_name);
  view["tool_summary"] = lossy_or_null(m.tool_summary);
  view["tool_type"] = lossy_or_null(m.tool_type);
  return view;
}

// Stores one fixture session and one built by hand, whose messages spread awkward, invalid and
// absent values over the fields.
TEST(SessionBodyBytes, InMemoryPagesPrintLikeTheirTrees) {
  SessionHarness h{SessionHarness::Mode::Ephemeral};
  h.ingest_fixture("55604662-cf2a-4331-851a-ec234028f8ca.jsonl");
  // Fields not set below keep their defaults, so the absent optional ones cover the null case.
  std::vector<ephemeral::EphemeralMessage> messages(3);
  messages[0].role = "user";
  messages[0].content_preview = kAwkward;
  messages[0].timestamp = "2026-01-01T00:00:00Z";
  messages[0].input_tokens = 7;
  messages[1].role = kInvalid;
  messages[1].tool_summary = kInvalid;
  messages[1].model = kAwkward;
  messages[1].sequence_num = 1;
  messages[1].has_code = true;
  messages[2].sequence_num = 2;  // no preview at all
  // A negative offset must be printed as it stands; these routes report the position.
  messages[2].byte_offset = -3;
  const std::string id = "odd";
  h.ephemeral()->insert_ephemeral_session(id, "p" + kInvalid, "/f/" + kInvalid, "claude_code",
                                          kAwkward + kInvalid, 3, 10, true, false, messages);

  // Built from the store's own listing, so the expected order is the store's and needs no
  // assumption here.
  json sessions = json::array();
  for (const auto& s : h.ephemeral()->list_ephemeral_sessions(std::nullopt, false)) {
    sessions.push_back(memory_session_tree(s));
  }
  // The fixture session and the one added by hand.
  ASSERT_EQ(sessions.size(), 2u);
  auto list = h.call("GET", "/api/sessions");
  EXPECT_EQ(list.content_type, "application/json");
  EXPECT_EQ(list.body, dump(page("sessions", sessions, 2)));
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id).body,
            dump(memory_session_tree(*h.ephemeral()->get_ephemeral_session(id))));

  json views = json::array();
  for (const auto& m : messages) views.push_back(memory_message_tree(m, id));
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id + "/messages").body,
            dump(page("messages", views, 3)));
  // Dropping the first view matches offset=1. The limit of 5 exceeds the two messages left, so
  // both are returned, and the total is still 3.
  views.erase(views.begin());
  EXPECT_EQ(h.call("GET", "/api/sessions/" + id + "/messages?offset=1&limit=5").body,
            dump(page("messages", views, 3)));
}

}  // namespace
}  // namespace ormelk::api::body_bytes_test
