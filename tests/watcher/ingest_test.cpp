// process_file_event against both stores: full parse, appends, truncation,
// half-written records, CRLF offsets and the paths that are ignored.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "ingest_support.hpp"
#include "runtime/runtime.hpp"
#include "watcher/file_event.hpp"
#include "watcher/full_parse.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;
namespace model = ormelk::model;
namespace store = ormelk::store;
namespace watcher = ormelk::watcher;

// Every stored message's byte range, read back from the file, is one whole
// JSON record line.
void expect_ranges_are_records(const fs::path& file, const StoredSession& s) {
  // The file is read back from disk rather than taken from a string the test wrote, so the stored
  // offsets are checked against the real bytes, carriage returns included.
  std::string bytes = read_file(file);
  for (const auto& m : s.messages) {
    // substr would quietly shorten a range that runs past the end of the file, so the bound is
    // checked first. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_LE(m.byte_offset + m.byte_length, bytes.size());
    std::string range = bytes.substr(m.byte_offset, m.byte_length);
    EXPECT_TRUE(m.byte_offset == 0 || bytes[m.byte_offset - 1] == '\n')
        << "offset " << m.byte_offset << " is not a line start";
    // accept takes exactly one JSON value, so a cut record fails here and so do two records joined
    // by a line feed.
    EXPECT_TRUE(nlohmann::json::accept(range)) << "seq " << m.sequence_num << ": " << range;
    // A carriage return is white space to JSON and would pass the check above, so a CRLF file
    // needs this one to prove that the range stops before the line ending.
    EXPECT_NE(range.back(), '\r');
  }
}

// Picks the events of one kind out of a mixed list and keeps their order. T has to be one of the
// alternatives of AppEvent, or std::get_if does not compile.
template <class T>
std::vector<T> events_of(const std::vector<model::AppEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
  }
  return out;
}

// The length of `file` without its last line (which ends in a line feed).
std::uint64_t file_size_before_last(const fs::path& file) {
  const std::string bytes = read_file(file);
  // The search starts at the last byte but one, so the final line feed is passed over. For
  // "ab\ncd\n" (6 bytes) it starts at index 4, finds the line feed at 2 and the result is 3, where
  // "cd" begins. A file of one line gives 0.
  const std::size_t lf = bytes.rfind('\n', bytes.size() - 2);
  return lf == std::string::npos ? 0 : lf + 1;
}

// googletest builds a new object of this class for each test and each store kind, so every test
// starts with its own folder, its own copy of the fixture project, an empty event log and a store
// it may fill. The tests change files under project_, report them through process() and then look
// at store_ and events_.
class Ingest : public ::testing::TestWithParam<StoreKind> {
 protected:
  Ingest() : store_(GetParam()) {
    root_ = tmp_.path() / "projects";
    fs::create_directories(root_);
    project_ = root_ / kProjectFolder;
    copy_fixture_project(project_);
    watcher::WatcherState state;
    // The root carries the name of the parser for the transcripts below it.
    // UnknownParserNameStoresNothing replaces just this name.
    state.watch_roots["root"] = {root_, "claude_code"};
    state.store = store_.store();
    state.app_events = events_.sender();
    // From here on the state is shared and const. A test that needs another setting copies it,
    // changes the copy and puts a new pointer into state_.
    state_ = std::make_shared<const watcher::WatcherState>(std::move(state));
  }

  // Blocks until the event has been handled, so a test can check the store and the events on the
  // next line without waiting or polling.
  void process(const fs::path& file) { rt_.block_on(watcher::process_file_event(file, state_)); }
  // The file name without its extension is the id under which the tests look the session up in the
  // store.
  fs::path session_file(const std::string& id) const { return project_ / (id + ".jsonl"); }

  // Members are destroyed in reverse order: state_, which holds the store handle and the event
  // sender, lets go of its share first, and the folder is removed last. Keep this order when
  // adding members.
  TempDir tmp_;
  fs::path root_;
  fs::path project_;
  ormelk::runtime::Runtime rt_{2};
  TestStore store_;
  EventLog events_;
  watcher::SharedWatcherState state_;
};

// The expected values come from parsing the same file directly, so the test holds for whatever the
// fixtures contain and shows that nothing is lost between the parser and the store.
TEST_P(Ingest, FixtureSessionsAreStoredWholeAndSubAgentsAreIgnored) {
  for (const char* id : {kSmallSession, kMidSession, kBigSession}) {
    fs::path file = session_file(id);
    process(file);
    auto stored = store_.read(id);
    ASSERT_TRUE(stored) << id;
    EXPECT_GT(stored->message_count, 0u) << id;
    EXPECT_EQ(stored->message_count, parsed_count(file)) << id;
    // The count is kept apart from the messages themselves, so both are compared; a count that was
    // raised without its messages being stored would show here.
    EXPECT_EQ(stored->messages.size(), stored->message_count) << id;
    EXPECT_EQ(stored->file_size, fs::file_size(file)) << id;
    auto parse = watcher::parse_text("claude_code", read_file(file));
    EXPECT_EQ(stored->title, parse->parsed.title) << id;
    EXPECT_EQ(stored->has_code, parse->parsed.has_code) << id;
    EXPECT_EQ(stored->has_errors, parse->parsed.has_errors) << id;
    // These two fields are compared for the database only; the ephemeral store is not held to
    // them.
    if (GetParam() == StoreKind::Db) {
      EXPECT_EQ(stored->created_at, parse->parsed.started_at) << id;
      EXPECT_EQ(stored->duration_ms, parse->parsed.duration_ms) << id;
    }
    expect_ranges_are_records(file, *stored);
  }
  // take() also empties the log, so the check at the end of the test sees only what the sub-agent
  // files caused.
  auto parsed = events_of<model::SessionParsed>(events_.take());
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].session_id, kSmallSession);

  // The big session has a folder of its own name beside its transcript. Everything below it is
  // reported as if it had changed, and none of it may become a session or send an event.
  for (const auto& e : fs::recursive_directory_iterator(project_ / kBigSession)) {
    if (!e.is_regular_file()) continue;
    process(e.path());
    EXPECT_FALSE(store_.read(e.path().stem().string())) << e.path();
  }
  EXPECT_TRUE(events_.take().empty());
}

TEST_P(Ingest, AppendedLinesStoreOnlyTheNewMessages) {
  fs::path file = session_file(kSmallSession);
  process(file);
  auto before = store_.read(kSmallSession);
  ASSERT_TRUE(before);
  // Drops the events of the first parse, so that the counts below belong to the append alone.
  events_.take();
  // The old size is also the offset of the first appended byte, so the first new message must
  // start exactly here.
  const std::uint64_t S = fs::file_size(file);
  const std::int64_t M = before->messages.back().sequence_num;
  const std::string first = user_record(kSmallSession, 1);
  append_file(file, first + "\n" + user_record(kSmallSession, 2) + "\n");
  const std::uint64_t N = fs::file_size(file);
  process(file);

  auto after = store_.read(kSmallSession);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->message_count, before->message_count + 2);
  ASSERT_EQ(after->messages.size(), before->messages.size() + 2);
  const auto& a = after->messages[after->messages.size() - 2];
  const auto& b = after->messages.back();
  EXPECT_EQ(a.sequence_num, M + 1);
  EXPECT_EQ(b.sequence_num, M + 2);
  EXPECT_EQ(a.byte_offset, S);
  // The extra 1 is the line feed between the records. With S = 1000 and a first record of 200
  // bytes, the second one starts at 1201.
  EXPECT_EQ(b.byte_offset, S + first.size() + 1);
  EXPECT_EQ(after->file_size, N);
  expect_ranges_are_records(file, *after);
  if (GetParam() == StoreKind::Db) {
    // The appended records are a second apart: the duration grows as a full
    // parse of the grown file would have it.
    auto whole = watcher::parse_text("claude_code", read_file(file));
    EXPECT_EQ(after->duration_ms, whole->parsed.duration_ms);
    EXPECT_GT(after->duration_ms, before->duration_ms);
  }

  auto events = events_.take();
  auto changed = events_of<model::SessionChanged>(events);
  ASSERT_EQ(changed.size(), 1u);
  // The sizes on both sides of the append travel with the event, so together they name the
  // appended bytes, from S up to N.
  EXPECT_EQ(changed[0].previous_size, S);
  EXPECT_EQ(changed[0].new_size, N);
  auto parsed = events_of<model::SessionParsed>(events);
  ASSERT_EQ(parsed.size(), 1u);
  // SessionParsed carries the count of the whole session, not just the two messages added.
  EXPECT_EQ(parsed[0].message_count, before->message_count + 2);

  // The same length again: nothing read, stored or sent.
  process(file);
  EXPECT_TRUE(events_.take().empty());
}

TEST_P(Ingest, RecordWrittenInTwoHalvesIsStoredOnceWhole) {
  fs::path file = session_file(kSmallSession);
  process(file);
  auto before = store_.read(kSmallSession);
  ASSERT_TRUE(before);
  const std::string record = user_record(kSmallSession, 3);
  // Half of a record is never complete JSON, because its outer brace is still open. That is what
  // tells this case from a whole record that merely lacks its line feed.
  const std::size_t half = record.size() / 2;

  append_file(file, record.substr(0, half));
  process(file);
  auto mid = store_.read(kSmallSession);
  EXPECT_EQ(mid->message_count, before->message_count);
  // The stored size stays at the end of the last whole record although the file is longer. The
  // next event therefore starts from the beginning of the half-written line and not from its
  // middle.
  EXPECT_EQ(mid->file_size, before->file_size);

  append_file(file, record.substr(half) + "\n");
  process(file);
  auto after = store_.read(kSmallSession);
  ASSERT_EQ(after->messages.size(), before->messages.size() + 1);
  EXPECT_EQ(after->messages.back().byte_offset, before->file_size);
  // The length covers both halves but not the line feed after them.
  EXPECT_EQ(after->messages.back().byte_length, record.size());
  EXPECT_EQ(after->file_size, fs::file_size(file));
}

// The counterpart of the half-written record: once the JSON is complete the line counts, even with
// no line feed yet, and the stored size reaches the end of the file.
TEST_P(Ingest, CompleteLastRecordWithoutLineFeedIsStored) {
  fs::path file = session_file(kSmallSession);
  process(file);
  auto before = store_.read(kSmallSession);
  append_file(file, user_record(kSmallSession, 4));
  process(file);
  auto after = store_.read(kSmallSession);
  EXPECT_EQ(after->message_count, before->message_count + 1);
  EXPECT_EQ(after->file_size, fs::file_size(file));
}

TEST_P(Ingest, ShorterFileIsParsedAgainInFull) {
  fs::path file = session_file(kMidSession);
  process(file);
  std::string text = read_file(file);
  std::size_t cut = 0;
  // Each round moves cut just past the next line feed: for "a\nb\n" it goes 0, 2, 4. After twelve
  // rounds it is the length of the first twelve lines, so the fixture must have at least that
  // many; a failed search would wrap cut back to 0.
  for (int i = 0; i < 12; ++i) cut = text.find('\n', cut) + 1;
  write_file(file, text.substr(0, cut));
  events_.take();
  process(file);
  auto after = store_.read(kMidSession);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->message_count, parsed_count(file));
  EXPECT_EQ(after->messages.size(), after->message_count);
  EXPECT_EQ(after->file_size, cut);
  auto events = events_.take();
  // Unlike an append, a shrunken file sends no SessionChanged, only the SessionParsed of the full
  // parse.
  EXPECT_TRUE(events_of<model::SessionChanged>(events).empty());
  EXPECT_EQ(events_of<model::SessionParsed>(events).size(), 1u);
}

TEST_P(Ingest, CrlfTranscriptOffsetsPointAtRealLineStarts) {
  std::string lf = read_file(session_file(kMidSession));
  std::string crlf;
  for (char c : lf) {
    // Every line grows by one byte, so line k, counted from zero, starts k bytes later than in the
    // original. Offsets worked out as if each line ended in a single byte would drift further with
    // every line.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  fs::path file = project_ / "c0ffee00-0000-4000-8000-000000000001.jsonl";
  write_file(file, crlf);
  process(file);
  auto stored = store_.read(file.stem().string());
  ASSERT_TRUE(stored);
  // With a single message the offset could be 0 and prove nothing; a second one has to lie behind
  // a CRLF.
  ASSERT_GT(stored->messages.size(), 1u);
  expect_ranges_are_records(file, *stored);

  // The appended records are made with the id "c", yet they are expected in the session named
  // after the file.
  append_file(file, user_record("c", 5) + "\r\n" + user_record("c", 6) + "\r\n");
  process(file);
  auto after = store_.read(file.stem().string());
  EXPECT_EQ(after->messages.size(), stored->messages.size() + 2);
  expect_ranges_are_records(file, *after);
}

// A line holding a byte that is not UTF-8 costs that line's bad bytes at
// most: it is stored with U+FFFD in their place, named in a WARN line, and
// the session goes on taking appends, whether the line came in an append or
// with the whole file.
TEST_P(Ingest, InvalidUtf8CostsOnlyTheBadBytesOfItsLine) {
  const std::string id = kSmallSession;
  // The eight letters of "appended" give way to eleven bytes, two of which, 0xFF and 0xFE, can
  // occur nowhere in UTF-8. The rest of the line stays valid JSON.
  const std::string bad_line = user_record(id, 3).replace(
      user_record(id, 3).find("appended question"), 8, "bad \xff\xfe byte");
  struct Case {
    const char* name;
    bool appended;  // else the file holds the line when first read
  };
  for (const Case& c : {Case{"appended", true}, Case{"whole file", false}}) {
    SCOPED_TRACE(c.name);
    fs::path file = session_file(id);
    // The file is reset for each case but the store is not. In the second round the file is
    // shorter than the size stored by the first, so it is parsed whole, which is just what that
    // case needs.
    write_file(file, read_file(fixture_folder() / (id + ".jsonl")));
    if (!c.appended) append_file(file, bad_line + "\n");
    // Where the bad line starts: the size before it is appended, or, when the file already holds
    // it, the end of the line before.
    const std::uint64_t bad_offset = c.appended ? fs::file_size(file) : file_size_before_last(file);
    if (c.appended) {
      process(file);
      append_file(file, bad_line + "\n");
    }
    events_.take();
    ::testing::internal::CaptureStderr();
    process(file);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warn = fmt::format("Transcript {}: the line at byte {} is not valid UTF-8",
                                         file.string(), bad_offset);
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    auto stored = store_.read(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->file_size, fs::file_size(file));
    ASSERT_FALSE(stored->messages.empty());
    EXPECT_EQ(stored->messages.back().byte_offset, bad_offset);
    // The length counts the bytes in the file, not those of the repaired text, in which each
    // U+FFFD takes three bytes.
    EXPECT_EQ(stored->messages.back().byte_length, bad_line.size());
    EXPECT_TRUE(events_of<model::WatcherError>(events_.take()).empty());

    // Later appends are still stored.
    append_file(file, user_record(id, 4) + "\n");
    process(file);
    auto later = store_.read(id);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->message_count, stored->message_count + 1);
    EXPECT_EQ(later->file_size, fs::file_size(file));
  }
}

TEST_P(Ingest, PathsThatAreNotSessionTranscriptsOrOutsideTheRootsAreIgnored) {
  // All files get the text of a valid transcript, so only the path can be the reason for ignoring
  // them.
  std::string text = read_file(session_file(kSmallSession));
  TempDir outside;
  const fs::path ignored[] = {
      project_ / "a0000000-0000-4000-8000-000000000001.JSONL",
      project_ / "a0000000-0000-4000-8000-000000000002.json",
      project_ / "agent-a0000003.jsonl",
      project_ / "x-agent-a0000004.jsonl",
      outside / "a0000000-0000-4000-8000-000000000005.jsonl",
      project_ / "a0000000-0000-4000-8000-000000000006.jsonl",  // never written
  };
  for (const auto& p : ignored) {
    // The last path is reported without ever being created, as happens when a file is gone before
    // its event is handled.
    if (p.filename().string().find("000006") == std::string::npos) write_file(p, text);
    process(p);
    EXPECT_FALSE(store_.read(p.stem().string())) << p;
  }
  EXPECT_TRUE(events_.take().empty());
}

// Something other than a regular file in a transcript's place: never
// opened for reading, one WARN per path however often it is reported, and a
// stored session stays as it was.
TEST_P(Ingest, WhatIsNotARegularFileIsRefusedOnceAndNeverRead) {
  const std::string text = read_file(session_file(kSmallSession));
  TempDir outside;
  write_file(outside / "copy.jsonl", text);
  struct Case {
    const char* name;
    std::string session;  // stored first when not empty
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", "", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"fifo in place of a stored session", kSmallSession,
       [](const fs::path& p) {
         // mkfifo fails if the name exists, so the transcript has to go first. Opening a fifo for
         // reading normally waits for a writer, so an attempt to read it would hang the test.
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"link to /dev/zero", "", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link out of the root", "",
       [&](const fs::path& p) { fs::create_symlink(outside / "copy.jsonl", p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a stored session get a fresh name. The counter moves only for them, so the ids
    // end in 1, 2 and 3.
    fs::path file = c.session.empty()
                        ? project_ / fmt::format("b0000000-0000-4000-8000-00000000000{}.jsonl", ++n)
                        : session_file(c.session);
    std::optional<StoredSession> before;
    if (!c.session.empty()) {
      process(file);
      before = store_.read(c.session);
      ASSERT_TRUE(before);
    }
    c.make(file);
    events_.take();
    ::testing::internal::CaptureStderr();
    // Reported twice on purpose: the second event must not write the warning again.
    process(file);
    process(file);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string warn = fmt::format("Skipping {}: not a regular file", file.string());
    EXPECT_NE(log.find(warn), std::string::npos) << log;
    // The first and the last match are at the same place only if there is one match. With no match
    // both are npos and equal too, hence the check before this one.
    EXPECT_EQ(log.find(warn), log.rfind(warn)) << "logged twice: " << log;
    EXPECT_TRUE(events_.take().empty());
    auto after = store_.read(file.stem().string());
    if (before) {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->message_count, before->message_count);
      EXPECT_EQ(after->file_size, before->file_size);
    } else {
      EXPECT_FALSE(after);
    }
  }
}

// While it lives, this process runs with the effective user "nobody" when it
// runs as root, for whom a file of mode 000 is still readable. glibc changes
// the id of every thread, the blocking pool's included.
class UnprivilegedScope {
 public:
  // Only the effective id changes. The saved id stays root, which is what lets the destructor
  // switch back. If the switch fails, the test is marked as failed but goes on.
  UnprivilegedScope() : was_root_(::geteuid() == 0) {
    if (was_root_ && ::seteuid(65534) != 0) ADD_FAILURE() << "seteuid(nobody) failed";
  }
  ~UnprivilegedScope() {
    // If root cannot be restored, the process stops at once; every later test would otherwise run
    // with the wrong rights.
    if (was_root_ && ::seteuid(0) != 0) std::abort();
  }
  // A copy would restore root when it is destroyed, while the original scope is still open.
  UnprivilegedScope(const UnprivilegedScope&) = delete;
  UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;

 private:
  // Kept from the constructor, because by the time the destructor runs geteuid() no longer tells
  // whether the process began as root.
  const bool was_root_;
};

TEST_P(Ingest, UnreadableTranscriptIsToldOnceUntilItCanBeRead) {
  // The other user must be able to pass through these folders, so that it is the mode of the file
  // itself that causes the refusal.
  for (const fs::path& dir : {tmp_.path(), root_, project_}) {
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  fs::path file = session_file(kSmallSession);
  fs::permissions(file, fs::perms::none);
  ::testing::internal::CaptureStderr();
  {
    // The inner block ends the scope before the log and the store are checked, so those steps run
    // with the original rights again.
    UnprivilegedScope nobody;
    process(file);
    process(file);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string warn =
      fmt::format("Cannot read transcript {}: Permission denied", file.string());
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn), log.rfind(warn)) << "logged twice: " << log;
  EXPECT_FALSE(store_.read(kSmallSession));

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // Getting the permission back is enough: the earlier refusals do not keep the file from being
  // stored at the next event.
  process(file);
  EXPECT_TRUE(store_.read(kSmallSession));
}

// A stored transcript replaced by other bytes is read again whole, whatever
// way it was replaced: the stored messages are the new file's, none of the
// old ones stay and no line is cut.
TEST_P(Ingest, ReplacedTranscriptIsReadAgainWhole) {
  const std::string id = "f0000000-0000-4000-8000-000000000003";
  const fs::path file = session_file(id);
  struct Case {
    const char* name;
    std::function<void()> replace;
    int lines;  // of the new file
  };
  // Both words have eight letters, so the new file has the same size as the old one and size alone
  // cannot reveal the change.
  const std::string same = records(id, 5, "replaced");  // "appended" has 8 letters too
  const std::string larger = records(id, 7, "replaced");
  // The rename puts a different file, with its own inode, under the same path.
  auto write_beside_and_move = [&](const std::string& bytes) {
    write_file(project_ / "staged.tmp", bytes);
    fs::rename(project_ / "staged.tmp", file);
  };
  auto overwrite = [&](const std::string& bytes) {
    // Opening for both in and out keeps the old content and writes over it from the start. The new
    // bytes must be at least as long as the old ones, or an old tail would remain.
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);  // same inode
    out << bytes;
  };
  const Case cases[] = {
      {"mv over, same size", [&] { write_beside_and_move(same); }, 5},
      {"sed -i, same size",
       [&] {
         ASSERT_EQ(
             std::system(fmt::format("sed -i s/appended/replaced/ '{}'", file.string()).c_str()),
             0);
       },
       5},
      {"overwritten in place, same size", [&] { overwrite(same); }, 5},
      {"overwritten in place, larger", [&] { overwrite(larger); }, 7},
      {"mv over, larger", [&] { write_beside_and_move(larger); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, records(id, 5, "appended"));
    process(file);
    auto before = store_.read(id);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->message_count, 5u);
    c.replace();
    // Makes sure that the replacement took place, since otherwise the checks below would look at
    // the old file.
    ASSERT_EQ(read_file(file).find("appended"), std::string::npos);
    process(file);
    auto after = store_.read(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->message_count, static_cast<std::uint64_t>(c.lines));
    ASSERT_EQ(after->messages.size(), static_cast<std::size_t>(c.lines));
    for (const auto& m : after->messages) {
      // A message left over from the old file would say "appended question" here, and a cut line
      // would break the ranges checked below.
      EXPECT_NE(m.preview.value_or("").find("replaced question"), std::string::npos) << *m.preview;
    }
    EXPECT_EQ(after->file_size, fs::file_size(file));
    expect_ranges_are_records(file, *after);

    // Appends after the re-read go on from the new file.
    append_file(file, records(id, 1, "appended", 9));
    process(file);
    auto later = store_.read(id);
    ASSERT_TRUE(later);
    // One more than the new file's lines, 6 or 8, which shows that the re-read left the stored
    // size at the end of the new file.
    EXPECT_EQ(later->message_count, static_cast<std::uint64_t>(c.lines + 1));
    expect_ranges_are_records(file, *later);
  }
}

// One session id in two project folders: the transcript stored first keeps
// the session while it exists and the other one is refused with one WARN
// naming both; appends to either never splice them. Once the first one is
// gone, the other takes the session over.
TEST_P(Ingest, OneSessionIdInTwoFoldersIsNeverSpliced) {
  const std::string id = "f0000000-0000-4000-8000-000000000004";
  const fs::path a = root_ / "-home-u-alpha" / (id + ".jsonl");
  const fs::path b = root_ / "-home-u-beta" / (id + ".jsonl");
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  write_file(a, records(id, 3, "alphaaaa"));
  write_file(b, records(id, 6, "betaaaaa"));

  // Checks that the session still belongs to the first file: its path, the expected count, no text
  // of the other file, and ranges that fit its bytes.
  auto expect_alpha = [&](std::uint64_t count) {
    auto s = store_.read(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->file_path, a.string());
    EXPECT_EQ(s->message_count, count);
    ASSERT_EQ(s->messages.size(), count);
    for (const auto& m : s->messages) {
      EXPECT_EQ(m.preview.value_or("").find("betaaaaa"), std::string::npos) << *m.preview;
    }
    expect_ranges_are_records(a, *s);
  };
  ::testing::internal::CaptureStderr();
  // The order decides the owner. a is stored first, so both events for b are refused, and the
  // append to a still goes through: 3 + 1 = 4 messages.
  process(a);
  process(b);
  append_file(b, records(id, 1, "betaaaaa", 7));
  process(b);
  append_file(a, records(id, 1, "alphaaaa", 4));
  process(a);
  const std::string log = ::testing::internal::GetCapturedStderr();
  expect_alpha(4);
  const std::string warn = fmt::format("Session {} is already stored from {}; {} has the same id",
                                       id, a.string(), b.string());
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_EQ(log.find(warn), log.rfind(warn)) << "logged twice: " << log;
  EXPECT_TRUE(events_of<model::WatcherError>(events_.take()).empty());

  // The owner's file is gone, but the takeover happens only when the next event for b is handled.
  fs::remove(a);
  append_file(b, records(id, 1, "betaaaaa", 8));
  process(b);
  auto s = store_.read(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file_path, b.string());
  // All of b is stored, including the record appended while it was refused: 6 + 1 + 1 = 8.
  EXPECT_EQ(s->message_count, 8u);
  expect_ranges_are_records(b, *s);
}

TEST_P(Ingest, UnknownParserNameStoresNothing) {
  // The shared state is const, so the test works on a copy and swaps the pointer that process()
  // passes on.
  watcher::WatcherState state = *state_;
  state.watch_roots["root"].parser_name = "radidiri";
  state_ = std::make_shared<const watcher::WatcherState>(std::move(state));
  process(session_file(kSmallSession));
  EXPECT_FALSE(store_.read(kSmallSession));
  EXPECT_TRUE(events_.take().empty());
}

// Runs every Ingest test once per store. The lambda gives the suffix of the test name, which must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothStores, Ingest, ::testing::Values(StoreKind::Db, StoreKind::Ephemeral),
                         [](const auto& info) {
                           return info.param == StoreKind::Db ? "Db" : "Ephemeral";
                         });

// Only the database keeps a session's duration.
class LiveWrite : public Ingest {};

// A transcript written a line at a time, as the coding tool writes it, ends
// with the duration a full parse of the file gives. The sub-agent transcript
// (read here as a session of its own) holds a message stamped earlier than
// the one before it.
TEST_P(LiveWrite, ReplayedLineByLineEndsWithTheDurationOfAFullParse) {
  const fs::path sources[] = {
      session_file(kMidSession),
      project_ / kBigSession / "subagents" / "agent-a2898e3.jsonl",
  };
  int replayed = 0;
  for (const fs::path& source : sources) {
    SCOPED_TRACE(source.filename().string());
    const std::string text = read_file(source);
    // The copy gets a name of its own, since a file whose name starts with "agent-" would be
    // ignored.
    const std::string id = "replayed-" + std::to_string(++replayed);
    const fs::path target = project_ / (id + ".jsonl");
    std::ofstream out(target, std::ios::binary);
    for (std::size_t at = 0; at < text.size();) {
      // The end of the line, its line feed included. For "ab\ncd" the first end is 3; then find
      // returns npos, min turns it into 4 and the end is 5, so a last line without a line feed is
      // written too.
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      out.write(text.data() + at, static_cast<std::streamsize>(end - at));
      // Without the flush the bytes could still sit in the stream's buffer, and the event would
      // find the file unchanged.
      out.flush();
      at = end;
      process(target);
    }
    auto stored = store_.read(id);
    auto whole = watcher::parse_text("claude_code", text);
    ASSERT_TRUE(stored && whole);
    EXPECT_EQ(stored->message_count, whole->parsed.messages.size());
    // Two missing durations would compare equal, so the reference has to have one before the
    // comparison means anything.
    ASSERT_TRUE(whole->parsed.duration_ms);
    EXPECT_EQ(stored->duration_ms, whole->parsed.duration_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Database, LiveWrite, ::testing::Values(StoreKind::Db),
                         [](const auto&) { return "Db"; });

}  // namespace
