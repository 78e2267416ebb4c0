// Storing a transcript while it is read and parsed in pieces: the same rows
// as the whole store, the old rows kept when it fails half-way, and the
// watcher's path for a transcript above the whole-parse limit.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "db/session_store.hpp"
#include "ingest_support.hpp"
#include "parser/session_parser.hpp"
#include "parser/transcript_pieces.hpp"
#include "platform/file_stat.hpp"
#include "runtime/runtime.hpp"
#include "watcher/file_event.hpp"
#include "watcher/file_read.hpp"
#include "watcher/full_parse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;
namespace base = ormelk::base;
namespace db = ormelk::db;
namespace model = ormelk::model;
namespace parser = ormelk::parser;
namespace watcher = ormelk::watcher;

// A transcript goes through two routes, parsed whole or read in pieces, and what the two leave
// behind is compared. The direct tests pair store_whole with store_in_pieces, two helpers that
// build requests with the same fixed times, so dump can turn both databases into text rows that
// must match exactly. The watcher tests hand one file to two states from state_of that differ in
// their piece limits, then compare rows, sessions and events. The failure test needs one database
// only: it dumps before a store that breaks off and again after it.
constexpr const char* kNow = "2026-03-01T12:00:00Z";

// Every row of the session and its messages as text, the project by its
// folder (project ids are random). `skip` names columns left out.
std::vector<std::string> dump(const db::Database& database, const std::string& session_id,
                              const std::vector<std::string>& skip = {}) {
  // The guard lasts until dump returns, so the three queries below read one state of the
  // connection. The helpers that store take a guard of their own and drop it on return, which is
  // why dump is called after them and not inside their scope.
  db::ConnectionGuard guard = db::lock_connection(database);
  std::vector<std::string> rows;
  // Runs a query that has exactly one placeholder, the session id, and appends one text per result
  // row. Rows of the three queries go into the same list, so their order is part of what is
  // compared.
  const auto add_rows = [&](const std::string& sql) {
    SQLite::Statement s(guard.connection(), sql);
    s.bind(1, session_id);
    while (s.executeStep()) {
      std::string row;
      for (int i = 0; i < s.getColumnCount(); ++i) {
        const std::string name = s.getColumnName(i);
        if (name == "project_id" || std::find(skip.begin(), skip.end(), name) != skip.end()) {
          continue;
        }
        const SQLite::Column c = s.getColumn(i);
        // NULL is spelled out because getString gives an empty string for it. A column holding
        // NULL becomes "name=NULL|" and one holding an empty text becomes "name=|", so a store
        // that mixes them up is noticed.
        row += name + "=" + (c.isNull() ? std::string("NULL") : c.getString()) + "|";
      }
      rows.push_back(std::move(row));
    }
  };
  // Gives one row for a stored session and none for an unknown one. The joined folder_path stands
  // in for the skipped project_id, so a session filed under the wrong project still shows.
  add_rows(
      "SELECT s.*, p.folder_path AS project_folder FROM sessions s JOIN projects p ON p.id = "
      "s.project_id WHERE s.id = ?");
  // The id column is part of the text, so both stores must also hand out the same message ids.
  // That holds only if the two databases went through the same sequence of stores.
  add_rows("SELECT * FROM session_messages WHERE session_id = ? ORDER BY id");
  // The full-text table is compared by its number of hits alone. The join on rowid counts a hit
  // only if it belongs to a message of this session. A count query gives one row even when nothing
  // matches.
  add_rows(
      "SELECT count(*) FROM session_messages_fts f JOIN session_messages m ON m.id = f.rowid "
      "WHERE m.session_id = ? AND session_messages_fts MATCH 'error OR file'");
  // A stored session with N messages gives N + 2 rows: the session, the messages and the full-text
  // count. A session that isn't there gives just the count, so two failed stores would look equal;
  // callers check the number of rows for that reason.
  return rows;
}

void expect_same_rows(const std::vector<std::string>& a, const std::vector<std::string>& b,
                      const std::string& label) {
  // ASSERT_EQ leaves only this helper, not the test that called it. It is needed before the loop,
  // which indexes both lists by the length of the first.
  ASSERT_EQ(a.size(), b.size()) << label;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << label << " row " << i;
}

// The whole store, as the watcher's full parse builds its request.
void store_whole(const db::Database& database, const fs::path& path) {
  auto parse = watcher::parse_text("claude_code", watcher::read_transcript_bytes(path, 0));
  db::StoreSessionRequest request;
  request.session_id = path.stem().string();
  request.file_path = path.string();
  request.path = path;
  request.ai_tool = "Claude Code";
  request.title = parse->parsed.title;
  request.duration_ms = parse->parsed.duration_ms;
  request.created_at = parse->parsed.started_at.value_or(kNow);
  request.indexed_at = kNow;
  // Taken before the messages are moved into the request at the end; after that move the parsed
  // vector can't be counted on to have its size.
  request.message_count = parse->parsed.messages.size();
  request.has_code = parse->parsed.has_code;
  request.has_errors = parse->parsed.has_errors;
  request.file_size = static_cast<std::int64_t>(parse->parsed_size);
  request.file_modified = "2026-03-01T11:00:00Z";
  // The file is opened a second time for the mark, so it must not change between the read above
  // and here. The size passed is the one that was parsed, the same that goes into file_size.
  request.mark = ormelk::platform::file_mark(*watcher::open_transcript(path), parse->parsed_size);
  request.messages = std::move(parse->parsed.messages);
  db::ConnectionGuard guard = db::lock_connection(database);
  ASSERT_TRUE(db::store_parsed_session(guard.connection(), request));
}

// Title, duration, message count and the code and error flags are not set here, unlike in
// store_whole, because they are known only once the pieces have been parsed. default_created_at
// has the value store_whole falls back to when a transcript has no start time, so both routes give
// such a session the same created_at.
db::PiecewiseStoreRequest pieces_request(const fs::path& path, watcher::SharedFile file) {
  db::PiecewiseStoreRequest request;
  request.session_id = path.stem().string();
  request.file_path = path.string();
  request.path = path;
  request.ai_tool = "Claude Code";
  request.default_created_at = kNow;
  request.indexed_at = kNow;
  request.file_modified = "2026-03-01T11:00:00Z";
  request.file = std::move(file);
  return request;
}

// Without a reader of its own the caller gets one over the file opened here, and the request
// carries that same open file. A FailingReader passed in opens the path separately. The result is
// empty when the transcript was skipped, and errors come out as exceptions.
std::optional<db::StoredPieces> store_in_pieces(const db::Database& database, const fs::path& path,
                                                std::size_t piece_bytes,
                                                std::unique_ptr<parser::PieceReader> reader = {}) {
  watcher::SharedFile file = watcher::open_transcript(path);
  if (!reader) reader = std::make_unique<watcher::TranscriptFileReader>(file, path);
  parser::TranscriptPieces pieces(parser::create_parser("claude_code"), std::move(reader),
                                  piece_bytes);
  db::ConnectionGuard guard = db::lock_connection(database);
  return db::store_session_in_pieces(guard.connection(), pieces_request(path, file), pieces);
}

// The transcripts compared: the fixtures and a generated longer one.
std::vector<fs::path> transcripts(const TempDir& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fixture_folder())) {
    if (e.path().extension() == ".jsonl") out.push_back(e.path());
  }
  const fs::path generated = tmp / "generated.jsonl";
  // The fixed seed is there to give the same transcript on each run. The script needs python3 on
  // the path.
  const std::string command =
      fmt::format("python3 {}/scripts/gen_transcript.py {} --messages 3001 --seed 11",
                  ORMELK_SOURCE_DIR, generated.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  out.push_back(generated);
  // A tool result before the call it answers, which takes a second pass.
  const fs::path forward = tmp / "forward.jsonl";
  write_file(forward,
             "{\"type\":\"user\",\"uuid\":\"r1\",\"parentUuid\":\"c1\",\"message\":{"
             "\"content\":[{\"type\":\"tool_result\",\"content\":\"ok\"}]}}\n"
             "{\"type\":\"assistant\",\"uuid\":\"c1\",\"message\":{\"content\":[{\"type\":"
             "\"tool_use\",\"name\":\"Write\",\"input\":{\"file_path\":\"/a/b.txt\"}}]}}\n");
  out.push_back(forward);
  return out;
}

// A watcher's state over `root`, storing into `store` in pieces of `limits`.
std::shared_ptr<const watcher::WatcherState> state_of(const fs::path& root, TestStore& store,
                                                      EventLog& events,
                                                      watcher::PieceLimits limits) {
  // Filled in while it can still be changed, then moved into a shared const object, so the watcher
  // can't alter it between events. Two states over the same root differ only in their store, their
  // event log and their limits.
  watcher::WatcherState state;
  state.watch_roots[root.string()] = watcher::WatchRoot{root, "claude_code"};
  state.store = store.store();
  state.app_events = events.sender();
  state.piece_limits = limits;
  return std::make_shared<const watcher::WatcherState>(std::move(state));
}

TEST(PiecewiseStore, WritesTheRowsOfTheWholeStore) {
  TempDir tmp;
  const fs::path project = tmp / kProjectFolder;
  fs::create_directories(project);
  for (const fs::path& source : transcripts(tmp)) {
    const std::string text = read_file(source);
    // A first, shorter version is stored before the whole file, so the second
    // store replaces an existing row.
    const std::string head = text.substr(0, text.find('\n', text.size() / 2) + 1);
    // The two sizes cut a long transcript at different places, and the rows must not depend on
    // where a cut falls. A short one such as forward.jsonl, 233 bytes long, fits into a single
    // piece of either size.
    for (std::size_t piece : {std::size_t{4093}, std::size_t{100003}}) {
      const std::string label = fmt::format("{}, pieces of {}", source.filename().string(), piece);
      const fs::path path = project / (source.stem().string() + ".jsonl");
      // New folders for each piece size, so no rows of the previous round are left. Both databases
      // read the transcript from one path, which keeps the session id, file path and project
      // folder equal.
      TempDir a_dir;
      TempDir b_dir;
      auto whole = db::open_database(a_dir / "dovra.db");
      auto pieces = db::open_database(b_dir / "dovra.db");
      for (const std::string* version : {&head, &text}) {
        write_file(path, *version);
        store_whole(*whole, path);
        auto stored = store_in_pieces(*pieces, path, piece);
        ASSERT_TRUE(stored) << label;
        const auto rows = dump(*whole, path.stem().string());
        expect_same_rows(rows, dump(*pieces, path.stem().string()), label);
        // Ties the reported count to the rows really written: 10 messages must give 12 rows, the
        // two extra being the session and the full-text count.
        EXPECT_EQ(stored->message_count + 2, rows.size()) << label;
      }
    }
  }
}

// A reader that fails after some pieces.
class FailingReader final : public parser::PieceReader {
 public:
  FailingReader(const fs::path& path, int pieces)
      : inner_(watcher::open_transcript(path), path), left_(pieces) {}
  std::size_t read(std::string& out, std::size_t limit) override {
    // The count drops on each call, so with 5 the first five reads succeed and the sixth throws;
    // with 0 the first read throws. rewind doesn't reset it, so reads of a second pass count on
    // from the first.
    if (left_-- == 0) throw base::ServiceError::io_text("injected read failure");
    return inner_.read(out, limit);
  }
  void rewind() override { inner_.rewind(); }

 private:
  watcher::TranscriptFileReader inner_;
  int left_;
};

TEST(PiecewiseStore, AFailureHalfWayKeepsTheOldRows) {
  TempDir tmp;
  const fs::path project = tmp / kProjectFolder;
  fs::create_directories(project);
  const fs::path path = project / (std::string(kMidSession) + ".jsonl");
  const std::string text = read_file(fixture_folder() / (std::string(kMidSession) + ".jsonl"));
  // Cut just after a line end, so the old version consists of complete lines. It must differ from
  // the full text, or a half-finished replacement could pass for the old rows.
  write_file(path, text.substr(0, text.find('\n', text.size() / 3) + 1));
  auto database = db::open_database(tmp / "dovra.db");
  store_whole(*database, path);
  const auto before = dump(*database, kMidSession);
  write_file(path, text);

  try {
    store_in_pieces(*database, path, 1001, std::make_unique<FailingReader>(path, 5));
    ADD_FAILURE() << "the read failure was not reported";
  } catch (const base::ServiceError& e) {
    // Kind and detail must be those the reader threw: the store passes a read failure on without
    // wrapping it in an error of its own.
    EXPECT_EQ(e.kind(), base::ErrorKind::Io);
    EXPECT_EQ(e.detail(), "injected read failure");
  }
  expect_same_rows(before, dump(*database, kMidSession), "after a failed read");

  // A row two thirds into the file is refused.
  const auto parse = watcher::parse_text("claude_code", text);
  // The line index is used, not the position in the vector, because sequence_num is what the
  // trigger compares and a line without a message makes the two differ.
  const std::uint64_t refused =
      parse->parsed.messages[parse->parsed.messages.size() * 2 / 3].line_index;
  {
    // The block ends the guard before store_in_pieces takes its own.
    db::ConnectionGuard guard = db::lock_connection(*database);
    // RAISE(ABORT) undoes only the insert that fired the trigger and leaves the transaction open.
    // The rows written before it are still pending at that point, so the old rows come back only
    // if the store rolls the whole transaction back.
    guard.connection().exec(fmt::format(
        "CREATE TRIGGER refuse_row BEFORE INSERT ON session_messages WHEN new.sequence_num = {} "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        refused));
  }
  try {
    store_in_pieces(*database, path, 1001);
    ADD_FAILURE() << "the insert failure was not reported";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    EXPECT_EQ(e.detail(), fmt::format("Failed to insert message {}: refused", refused));
  }
  expect_same_rows(before, dump(*database, kMidSession), "after a failed insert");
}

TEST(PiecewiseStore, ATemporaryFolderIsSkippedUnread) {
  TempDir tmp;
  // The other tests store from a folder in the same place under a TempDir, so it is this folder's
  // own name that makes the store skip it.
  const fs::path folder = tmp / "-tmp-scratch";
  fs::create_directories(folder);
  const fs::path path = folder / "s1.jsonl";
  write_file(path, "not read\n");
  auto database = db::open_database(tmp / "dovra.db");
  // A reader that fails on its first read shows nothing was read.
  EXPECT_FALSE(store_in_pieces(*database, path, 64, std::make_unique<FailingReader>(path, 0)));
}

// The watcher over two database stores, one taking every transcript in small
// pieces.
TEST(PiecewiseStore, WatcherStoresALargeTranscriptInPiecesWithTheSameRows) {
  TempDir tmp;
  const fs::path root = tmp / "projects";
  const fs::path project = root / kProjectFolder;
  fs::create_directories(root);
  copy_fixture_project(project);
  ormelk::runtime::Runtime rt{2};
  TestStore whole_store(StoreKind::Db);
  TestStore piece_store(StoreKind::Db);
  EventLog whole_events;
  EventLog piece_events;
  const auto whole = state_of(root, whole_store, whole_events, {});
  // The limit of 0 puts even the smallest fixture above the size that is parsed whole, and 4093 is
  // the piece size. The other state keeps the default limits.
  const auto pieces = state_of(root, piece_store, piece_events, {0, 4093});

  for (const char* id : {kSmallSession, kMidSession, kBigSession}) {
    const fs::path file = project / (std::string(id) + ".jsonl");
    // block_on returns when the event has been handled, so the two watchers never work on the file
    // at the same time and their events come in the order of the sessions.
    rt.block_on(watcher::process_file_event(file, whole));
    rt.block_on(watcher::process_file_event(file, pieces));
    // The watcher sets these two itself, where store_whole and pieces_request use fixed values, so
    // they can't be expected to match.
    const std::vector<std::string> skip = {"indexed_at", "file_modified"};
    const auto rows = dump(*whole_store.database(), id, skip);
    // More than two rows means the session and at least one message were stored. Otherwise two
    // watchers that stored nothing would agree.
    ASSERT_GT(rows.size(), 2u) << id;
    expect_same_rows(rows, dump(*piece_store.database(), id, skip), id);
  }
  const auto counts = [](EventLog& log) {
    std::vector<std::uint64_t> out;
    for (const auto& e : log.take()) {
      if (const auto* p = std::get_if<model::SessionParsed>(&e)) out.push_back(p->message_count);
    }
    return out;
  };
  const auto expected = counts(whole_events);
  // One parsed event for each of the three sessions; without this check two empty lists would
  // count as equal.
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(counts(piece_events), expected);
}

// Bytes appended to a stored transcript, read in small pieces by one watcher
// and whole by the other: the same rows (database) or the same session
// (in memory), the same events. The fixtures are cut at half their length
// and the generated transcripts too, one of them with a tool result before
// the call it answers within the appended part.
class PiecewiseAppend : public ::testing::TestWithParam<StoreKind> {};

TEST_P(PiecewiseAppend, StoresWhatTheWholeAppendStores) {
  TempDir tmp;
  const fs::path root = tmp / "projects";
  const fs::path project = root / kProjectFolder;
  fs::create_directories(project);
  ormelk::runtime::Runtime rt{2};
  for (const fs::path& source : transcripts(tmp)) {
    const std::string label = source.filename().string();
    // Stores and logs are made anew for each transcript, so the events compared at the end belong
    // to this one alone.
    TestStore whole_store(GetParam());
    TestStore piece_store(GetParam());
    EventLog whole_events;
    EventLog piece_events;
    const auto whole = state_of(root, whole_store, whole_events, {});
    const auto pieces = state_of(root, piece_store, piece_events, {0, 4093});
    const std::string text = read_file(source);
    const std::string id = source.stem().string();
    const fs::path file = project / (id + ".jsonl");
    // Just past the first line end in the second half. In forward.jsonl the first line ends at
    // byte 107 and the half is 116, so the search finds the last line end and the cut is 233, the
    // whole file, with nothing left to append. Hence the other split for small cuts: one user
    // record first, then the full text. If no line end follows the half, npos + 1 wraps to 0 and
    // takes that split too.
    const std::size_t cut = text.find('\n', text.size() / 2) + 1;
    // The forward reference of the small transcript falls in the appended part.
    const std::string head =
        cut < 1000 ? std::string(user_record(id, 1) + "\n") : text.substr(0, cut);
    const std::string tail = cut < 1000 ? text : text.substr(cut);
    write_file(file, head);
    // Both watchers must have stored the head before anything is appended. One that came later
    // would meet the full file as a new transcript and never take the append path.
    rt.block_on(watcher::process_file_event(file, whole));
    rt.block_on(watcher::process_file_event(file, pieces));
    append_file(file, tail);
    rt.block_on(watcher::process_file_event(file, whole));
    rt.block_on(watcher::process_file_event(file, pieces));

    auto a = whole_store.read(id);
    auto b = piece_store.read(id);
    ASSERT_TRUE(a && b) << label;
    EXPECT_EQ(a->message_count, b->message_count) << label;
    EXPECT_EQ(a->file_size, b->file_size) << label;
    // Checked against the disk as well, since two watchers that both stopped at the head would
    // still agree with each other.
    EXPECT_EQ(a->file_size, fs::file_size(file)) << label;
    EXPECT_EQ(a->has_code, b->has_code) << label;
    EXPECT_EQ(a->has_errors, b->has_errors) << label;
    EXPECT_EQ(a->duration_ms, b->duration_ms) << label;
    ASSERT_EQ(a->messages.size(), b->messages.size()) << label;
    for (std::size_t i = 0; i < a->messages.size(); ++i) {
      const auto& x = a->messages[i];
      const auto& y = b->messages[i];
      // Offset and length are included because a message that spans two pieces must still be
      // located at the same bytes of the file.
      EXPECT_EQ(std::tie(x.sequence_num, x.byte_offset, x.byte_length, x.role, x.preview),
                std::tie(y.sequence_num, y.byte_offset, y.byte_length, y.role, y.preview))
          << label << " message " << i;
    }
    // Only the database store has tables to dump. For the in-memory store the session fields and
    // messages above are the whole comparison.
    if (GetParam() == StoreKind::Db) {
      const std::vector<std::string> skip = {"indexed_at", "file_modified"};
      expect_same_rows(dump(*whole_store.database(), id, skip),
                       dump(*piece_store.database(), id, skip), label);
    }
    const auto events = [](EventLog& log) {
      // Events become text in the order they came. Kinds other than these two are kept as "other"
      // instead of being dropped, so an additional event in one log still makes the lists differ.
      std::vector<std::string> out;
      for (const auto& e : log.take()) {
        if (const auto* p = std::get_if<model::SessionParsed>(&e)) {
          out.push_back(fmt::format("parsed {}", p->message_count));
        } else if (const auto* c = std::get_if<model::SessionChanged>(&e)) {
          out.push_back(fmt::format("changed {} {}", c->previous_size, c->new_size));
        } else {
          out.push_back("other");
        }
      }
      return out;
    };
    EXPECT_EQ(events(piece_events), events(whole_events)) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, PiecewiseAppend,
                         ::testing::Values(StoreKind::Db, StoreKind::Ephemeral),
                         [](const auto& info) {
                           // The returned text ends the test's name, as in
                           // BothStores/PiecewiseAppend.StoresWhatTheWholeAppendStores/Db. It must
                           // be unique within the suite and, by GoogleTest's rules, hold only
                           // letters, digits and underscores.
                           return info.param == StoreKind::Db ? "Db" : "Ephemeral";
                         });

}  // namespace
