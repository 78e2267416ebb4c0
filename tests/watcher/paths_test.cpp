// Watch-root lookup, session ids and the transcript reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "base/error.hpp"
#include "platform/file_stat.hpp"
#include "support/temp_dir.hpp"
#include "watcher/file_read.hpp"
#include "watcher/roots.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormelk::watcher;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

TEST(WatchRoots, LongestContainingRootWinsAndSiblingsDoNotMatch) {
  WatchRoots roots{
      {"/w", {"/w", "outer"}}, {"/w/inner", {"/w/inner", "inner"}}, {"/w/in", {"/w/in", "prefix"}}};
  struct Case {
    const char* file;
    const char* parser;  // nullptr: no root
  };
  const Case cases[] = {
      {"/w/p/s.jsonl", "outer"},   {"/w/inner/p/s.jsonl", "inner"}, {"/w/innerx/s.jsonl", "outer"},
      {"/w/in/s.jsonl", "prefix"}, {"/other/s.jsonl", nullptr},     {"/wx/s.jsonl", nullptr},
  };
  for (const auto& c : cases) {
    const WatchRoot* root = find_watch_root(roots, c.file);
    if (!c.parser) {
      EXPECT_EQ(root, nullptr) << c.file;
    } else {
      ASSERT_NE(root, nullptr) << c.file;
      EXPECT_EQ(root->parser_name, c.parser) << c.file;
    }
  }
  // A root written with a trailing separator contains its folder's files.
  WatchRoots slashed{{"/w/", {"/w/", "x"}}};
  EXPECT_NE(find_watch_root(slashed, "/w/p/s.jsonl"), nullptr);
}

TEST(WatchRoots, EnabledEntriesKeepFileOrderAndExpandTheProfileFolder) {
  std::vector<ormelk::config::WatchConfig> watch{
      {"/a", "claude_code", true}, {"/missing", "claude_code", false}, {"~/x", "other", true}};
  std::vector<WatchRoot> kept = enabled_watch_entries(watch);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "/a");
  EXPECT_EQ(kept[1].parser_name, "other");
  EXPECT_NE(kept[1].path.string().front(), '~');
}

TEST(WatchRoots, SessionIdIsTheFileStem) {
  EXPECT_EQ(session_id_of("/p/abc-123.jsonl"), "abc-123");
  EXPECT_EQ(session_id_of("/p/a.b.jsonl"), "a.b");
  EXPECT_EQ(session_id_of("/p/bad\xff.jsonl"), std::nullopt);
  EXPECT_EQ(session_id_of("/p/"), std::nullopt);
}

TEST(TranscriptRead, ReadsFromTheOffsetAndHoldsBackAnUnfinishedCharacter) {
  TempDir dir;
  struct Case {
    std::string contents;
    std::uint64_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {"one\ntwo\n", 0, "one\ntwo\n"},
      {"one\ntwo\n", 4, "two\n"},
      {"one\ntwo", 4, "two"},
      {"one\n", 10, ""},
      // "é" cut after its first byte: the unfinished tail waits.
      {"one\nt\xc3", 0, "one\n"},
      {"\xc3", 0, ""},
  };
  for (const auto& c : cases) {
    write_file(dir / "t.jsonl", c.contents);
    EXPECT_EQ(read_transcript_bytes(dir / "t.jsonl", c.offset), c.expected) << c.contents;
  }
}

TEST(TranscriptRead, GivesInvalidCompleteLinesAsTheyAreAndFailsOnMissingFiles) {
  TempDir dir;
  write_file(dir / "t.jsonl", "ok\nbad\xff\nok\n");
  EXPECT_EQ(read_transcript_bytes(dir / "t.jsonl", 0), "ok\nbad\xff\nok\n");
  EXPECT_EQ(read_transcript_bytes(dir / "t.jsonl", 8), "ok\n");
  EXPECT_THROW(read_transcript_bytes(dir / "none.jsonl", 0), ormelk::base::ServiceError);
}

TEST(TranscriptRead, StampGivesSizeAndUtcTime) {
  TempDir dir;
  write_file(dir / "t.jsonl", "12345");
  ormelk::platform::FileStamp stamp = ormelk::platform::file_modified_rfc3339(dir / "t.jsonl");
  EXPECT_EQ(stamp.size, 5u);
  ASSERT_TRUE(stamp.modified);
  EXPECT_NE(stamp.modified->find("+00:00"), std::string::npos) << *stamp.modified;
  ormelk::platform::FileStamp missing = ormelk::platform::file_modified_rfc3339(dir / "none");
  EXPECT_FALSE(missing.size);
  EXPECT_FALSE(missing.modified);
  EXPECT_EQ(transcript_length(dir / "t.jsonl").size, 5u);
  EXPECT_EQ(transcript_length(dir / "none").size, std::nullopt);
  EXPECT_FALSE(transcript_length(dir / "none").not_regular);
}

// What stands in a transcript's place but is no regular file is refused at
// once: nothing waits for a writer, follows a link or reads without end.
TEST(TranscriptRead, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "secret", "{\"line\":1}\n");
  write_file(dir / "inside.jsonl", "{}\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jsonl");
  fs::create_symlink(outside / "secret", dir / "outside.jsonl");
  fs::create_symlink(dir / "inside.jsonl", dir / "inside-link.jsonl");
  fs::create_directory(dir / "folder.jsonl");
  for (const char* name :
       {"fifo.jsonl", "zero.jsonl", "outside.jsonl", "inside-link.jsonl", "folder.jsonl"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    EXPECT_TRUE(transcript_length(path).not_regular);
    EXPECT_FALSE(transcript_length(path).size);
    EXPECT_FALSE(ormelk::platform::file_modified_rfc3339(path).size);
    try {
      read_transcript_bytes(path, 0);
      ADD_FAILURE() << "read";
    } catch (const ormelk::base::ServiceError& e) {
      EXPECT_EQ(e.detail(), "not a regular file");
    }
  }
}

// The mark of the bytes before a stored size tells their first and last
// 4 KiB, through the descriptor they were read by; a change between the two
// is not told, and a file shorter than the size gets no hashes.
TEST(TranscriptRead, MarkTellsBothEndsOfTheStoredBytes) {
  TempDir dir;
  const fs::path file = dir / "t.jsonl";
  const std::string bytes(16384, 'a');
  const auto mark_of = [&](const std::string& contents, std::uint64_t size) {
    write_file(file, contents);
    return ormelk::platform::file_mark(*open_transcript(file), size);
  };
  const auto changed_at = [&](std::size_t at) {
    std::string b = bytes;
    b[at] = 'b';
    return b;
  };
  const auto stored = mark_of(bytes, bytes.size());
  ASSERT_TRUE(stored.complete());
  struct Case {
    const char* name;
    std::size_t at;
    bool head, tail;
  };
  const Case cases[] = {
      {"first byte", 0, true, false},
      {"last byte of the first 4 KiB", 4095, true, false},
      {"middle", 8000, false, false},
      {"first byte of the last 4 KiB", bytes.size() - 4096, false, true},
      {"last byte", bytes.size() - 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = mark_of(changed_at(c.at), bytes.size());
    EXPECT_EQ(now.head_hash != stored.head_hash, c.head);
    EXPECT_EQ(now.tail_hash != stored.tail_hash, c.tail);
    EXPECT_EQ(stored.differs_from(now), c.head || c.tail);
  }
  // Appended bytes leave the mark at the stored size as it was.
  EXPECT_FALSE(stored.differs_from(mark_of(bytes + "more\n", bytes.size())));
  // Fewer bytes than the stored size: no hashes, so no mark to trust.
  const auto shorter = mark_of(bytes.substr(0, 100), bytes.size());
  EXPECT_TRUE(shorter.inode);
  EXPECT_FALSE(shorter.head_hash || shorter.tail_hash);
  EXPECT_FALSE(shorter.complete());
}

}  // namespace
