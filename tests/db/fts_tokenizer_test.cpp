// The bounded word splitter gives the words, flags and offsets of SQLite's
// unicode61 (of a word longer than a piece, the bytes the full-text index
// keeps), for texts cut into pieces anywhere; and a full-text table over it
// finds what the plain one finds.
#include "db/fts_tokenizer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/message_search_queries.hpp"
#include "test_db.hpp"

namespace {

struct Word {
  std::string bytes;
  int start;
  int end;
  bool operator==(const Word&) const = default;
};

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr), SQLITE_OK);
  sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

int collect(void* context, int, const char* token, int size, int start, int end) {
  // What the index keeps of a word.
  static_cast<std::vector<Word>*>(context)->push_back(
      {std::string(token, static_cast<std::size_t>(std::min(size, 32768))), start, end});
  return SQLITE_OK;
}

// The words `name` (made with `args`) gives of `text`, and the code it
// answers.
struct Words {
  std::vector<Word> words;
  int rc = SQLITE_OK;
};

Words tokenize(fts5_api* api, const char* name, const std::string& text,
               int flags = FTS5_TOKENIZE_DOCUMENT, const std::vector<const char*>& args = {}) {
  void* context = nullptr;
  fts5_tokenizer module{};
  EXPECT_EQ(api->xFindTokenizer(api, name, &context, &module), SQLITE_OK);
  Fts5Tokenizer* tokenizer = nullptr;
  EXPECT_EQ(module.xCreate(context, args.empty() ? nullptr : const_cast<const char**>(args.data()),
                           static_cast<int>(args.size()), &tokenizer),
            SQLITE_OK);
  Words out;
  out.rc = module.xTokenize(tokenizer, &out.words, flags, text.data(),
                            static_cast<int>(text.size()), collect);
  module.xDelete(tokenizer);
  return out;
}

std::vector<Word> words_of(fts5_api* api, const char* name, const std::string& text,
                           int flags = FTS5_TOKENIZE_DOCUMENT,
                           const std::vector<const char*>& args = {}) {
  Words out = tokenize(api, name, text, flags, args);
  EXPECT_EQ(out.rc, SQLITE_OK);
  return std::move(out.words);
}

std::string repeat(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

struct Db {
  Db() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

// U+0301, a combining accent: unicode61 takes it into a word begun before it
// (and folds it away), but never begins a word with it.
const std::string kMark = "\xcc\x81";

TEST(BoundedTokenizer, GivesTheWordsOfUnicode61ForTextsInPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<const char*> args;
  };
  const std::string long_word = repeat("QUJDRA", 100000);
  for (std::size_t piece : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
    const auto x = [](std::size_t n) { return std::string(n, 'x'); };
    const Case cases[] = {
        {"words and punctuation",
         repeat("Fix the parser: tokens, offsets & ranges (v2.1) -- done. ", 20000),
         {}},
        {"letters of several bytes at every cut",
         repeat("Ünïcödé naïve café 漢字テキスト Ελληνικά e\xcc\x81t\xc3\xa9 ", 9000),
         {}},
        {"one word longer than a piece", "alpha beta " + long_word + " gamma delta", {}},
        {"a text that is one long word", long_word, {}},
        {"a long word at the end", repeat("word ", 3000) + long_word, {}},
        {"a word of exactly one piece", repeat("x", 4096) + " after", {}},
        {"separators only", repeat(" .,;:!? ", 3000), {}},
        // A word that fills a piece and goes on past its cut.
        {"a word ending exactly at the cut", x(piece) + " tail", {}},
        {"a word ending at the cut, a mark after a separator",
         x(piece) + "." + kMark + "yz tail",
         {}},
        {"a mark exactly at the cut", x(piece) + kMark + "yz tail", {}},
        {"a mark at the cut of a word begun inside the piece",
         "head " + x(piece) + kMark + "yz",
         {}},
        {"a mark at the second cut of a word", x(2 * piece) + kMark + "yz tail", {}},
        {"several marks at the cut", x(piece) + kMark + kMark + kMark + "yz tail", {}},
        {"a cut between marks", x(piece - 2) + kMark + kMark + kMark + "yz tail", {}},
        {"a mark after a separator at the cut", x(piece - 1) + " " + kMark + "yz tail", {}},
        {"marks filling pieces after the first letter",
         "x" + repeat(kMark, 2 * piece) + "yz" + x(40000) + " tail",
         {}},
        {"a mark kept at the cut", x(piece) + kMark + "yz tail", {"remove_diacritics", "0"}},
        {"marks kept, filling pieces",
         "x" + repeat(kMark, 20000) + "yz tail",
         {"remove_diacritics", "0"}},
    };
    Db plain;
    Db bounded;
    ASSERT_TRUE(ormelk::db::install_bounded_tokenizer(bounded.db, piece));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", piece " << piece);
      const std::vector<Word> expected =
          words_of(fts5_of(plain.db), "unicode61", c.text, FTS5_TOKENIZE_DOCUMENT, c.args);
      const std::vector<Word> got =
          words_of(fts5_of(bounded.db), "unicode61", c.text, FTS5_TOKENIZE_DOCUMENT, c.args);
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
      // Queries go to unicode61 as they are.
      EXPECT_TRUE(
          words_of(fts5_of(bounded.db), "unicode61", c.text.substr(0, 5000), FTS5_TOKENIZE_QUERY) ==
          words_of(fts5_of(plain.db), "unicode61", c.text.substr(0, 5000), FTS5_TOKENIZE_QUERY));
    }
  }
}

// One step of `sql` with `text` bound to its parameter: the code, and the
// first column of the row it gives.
struct Step {
  int rc;
  int value;
};

Step step(sqlite3* db, const char* sql, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
  sqlite3_bind_text(statement, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(statement);
  const Step out{rc, rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0};
  sqlite3_finalize(statement);
  return out;
}

TEST(BoundedTokenizer, FullTextTableFindsWordsAcrossPieces) {
  Db db;
  ASSERT_TRUE(ormelk::db::install_bounded_tokenizer(db.db, 64));
  ASSERT_EQ(
      sqlite3_exec(db.db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  const std::string text =
      repeat("parsers running quickly ", 200) + repeat("Z", 5000) + " watchers stopped";
  ASSERT_EQ(step(db.db, "INSERT INTO t(body) VALUES (?)", text).rc, SQLITE_DONE);
  for (const char* query : {"parser", "run", "watcher", "stop", "zzzz*"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(step(db.db, "SELECT count(*) FROM t WHERE t MATCH ?", query).value, 1);
  }
}

TEST(BoundedTokenizer, AMessageIsFoundByTheWordsUnicode61GivesOfIt) {
  ormelk::db::test::TempDatabase t;
  // One word fills the first piece and goes on past its cut with an accent:
  // "yz" is part of it, not a word of its own.
  const std::string text = std::string(ormelk::db::kTokenizerPiece, 'x') + kMark + "yz tail";
  t.with([&](SQLite::Database& c) {
    c.exec(
        "INSERT INTO projects (id, name, folder_path, created_at, updated_at) VALUES "
        "('p', 'p', '/p', 'x', 'x');"
        "INSERT INTO sessions (id, project_id, file_path, ai_tool, message_count, created_at, "
        "indexed_at) VALUES ('s', 'p', '/t/s.jsonl', 'claude-code', 1, 'x', 'x')");
    SQLite::Statement insert(c,
                             "INSERT INTO session_messages (session_id, sequence_num, role, "
                             "content_preview, search_content, timestamp) VALUES "
                             "('s', 1, 'user', 'm1', ?, 'x')");
    insert.bind(1, text);
    insert.exec();
    const std::pair<const char*, std::size_t> searches[] = {{"yz", 0}, {"tail", 1}, {"xxxx*", 1}};
    for (const auto& [query, hits] : searches) {
      SCOPED_TRACE(query);
      EXPECT_EQ(ormelk::db::search_session_messages(c, {query, {}, {}, 100, false}).size(), hits);
    }
  });
  // The index holds what SQLite's own splitter gives of the message: a
  // connection without ours finds it intact, and takes it out cleanly.
  SQLite::Database plain((t.dir / "dovra.db").string(), SQLite::OPEN_READWRITE);
  EXPECT_TRUE(ormelk::db::test::fts_intact(plain, "session_messages_fts"));
  plain.exec("DELETE FROM session_messages");
  EXPECT_TRUE(ormelk::db::test::fts_intact(plain, "session_messages_fts"));
  EXPECT_EQ(ormelk::db::test::column0(
                plain,
                "SELECT rowid FROM session_messages_fts WHERE session_messages_fts MATCH "
                "'yz OR tail'"),
            std::vector<std::string>{});
}

TEST(BoundedTokenizer, AFailureWhileCollectingWordsAnswersNoMemoryAndLeavesNothing) {
  struct Case {
    const char* name;
    int from_word;  // the first call of the seam that fails, and every one after it
    std::function<void()> fail;
  };
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  const Case cases[] = {
      {"out of memory at the first word", 1, out_of_memory},
      {"out of memory while a long word is followed", 2, out_of_memory},
      {"out of memory after words were given", 100, out_of_memory},
      {"another exception", 100, [] { throw std::runtime_error("broken"); }},
  };
  const std::string text = std::string(5000, 'x') + " " + repeat("alpha beta ", 200) + "tail";
  Db plain;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    int words = 0;
    bool failing = true;
    ASSERT_TRUE(ormelk::db::install_bounded_tokenizer(db.db, 64, [&] {
      if (failing && ++words >= c.from_word) c.fail();
    }));
    EXPECT_EQ(tokenize(fts5_of(db.db), "unicode61", text).rc, SQLITE_NOMEM);

    // In a table the insert fails, with nothing of it kept.
    ASSERT_EQ(sqlite3_exec(db.db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    words = 0;
    EXPECT_EQ(step(db.db, "INSERT INTO t(body) VALUES (?)", text).rc, SQLITE_NOMEM);
    failing = false;
    EXPECT_EQ(step(db.db, "INSERT INTO t(t) VALUES ('integrity-check')", "").rc, SQLITE_DONE);
    EXPECT_EQ(step(db.db, "SELECT count(*) FROM t WHERE t MATCH 'alpha OR tail'", "").value, 0);
    // The splitter goes on as before.
    EXPECT_EQ(step(db.db, "INSERT INTO t(body) VALUES (?)", text).rc, SQLITE_DONE);
    EXPECT_EQ(step(db.db, "SELECT count(*) FROM t WHERE t MATCH 'alpha AND tail'", "").value, 1);
    EXPECT_TRUE(words_of(fts5_of(db.db), "unicode61", text) ==
                words_of(fts5_of(plain.db), "unicode61", text));
  }
}

}  // namespace
