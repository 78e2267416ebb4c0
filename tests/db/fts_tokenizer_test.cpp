// The bounded word splitter gives the words, flags and offsets of SQLite's
// unicode61 (of a word longer than a piece, the bytes the full-text index
// keeps), for texts cut into pieces anywhere; and a full-text table over it
// finds what the plain one finds.
#include "db/fts_tokenizer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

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

std::vector<Word> words_of(fts5_api* api, const char* name, const std::string& text,
                           int flags = FTS5_TOKENIZE_DOCUMENT) {
  void* context = nullptr;
  fts5_tokenizer module{};
  EXPECT_EQ(api->xFindTokenizer(api, name, &context, &module), SQLITE_OK);
  Fts5Tokenizer* tokenizer = nullptr;
  EXPECT_EQ(module.xCreate(context, nullptr, 0, &tokenizer), SQLITE_OK);
  std::vector<Word> out;
  EXPECT_EQ(
      module.xTokenize(tokenizer, &out, flags, text.data(), static_cast<int>(text.size()), collect),
      SQLITE_OK);
  module.xDelete(tokenizer);
  return out;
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

TEST(BoundedTokenizer, GivesTheWordsOfUnicode61ForTextsInPieces) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string long_word = repeat("QUJDRA", 100000);
  const Case cases[] = {
      {"words and punctuation",
       repeat("Fix the parser: tokens, offsets & ranges (v2.1) -- done. ", 20000)},
      {"letters of several bytes at every cut",
       repeat("Ünïcödé naïve café 漢字テキスト Ελληνικά e\xcc\x81t\xc3\xa9 ", 9000)},
      {"one word longer than a piece", "alpha beta " + long_word + " gamma delta"},
      {"a text that is one long word", long_word},
      {"a long word at the end", repeat("word ", 3000) + long_word},
      {"a word of exactly one piece", repeat("x", 4096) + " after"},
      {"separators only", repeat(" .,;:!? ", 3000)},
  };
  for (std::size_t piece : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
    Db plain;
    Db bounded;
    ASSERT_TRUE(ormelk::db::install_bounded_tokenizer(bounded.db, piece));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", piece " << piece);
      const std::vector<Word> expected = words_of(fts5_of(plain.db), "unicode61", c.text);
      const std::vector<Word> got = words_of(fts5_of(bounded.db), "unicode61", c.text);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
      // Queries go to unicode61 as they are.
      EXPECT_TRUE(
          words_of(fts5_of(bounded.db), "unicode61", c.text.substr(0, 5000), FTS5_TOKENIZE_QUERY) ==
          words_of(fts5_of(plain.db), "unicode61", c.text.substr(0, 5000), FTS5_TOKENIZE_QUERY));
    }
  }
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
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.db, "INSERT INTO t(body) VALUES (?)", -1, &insert, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  for (const char* query : {"parser", "run", "watcher", "stop", "zzzz*"}) {
    SCOPED_TRACE(query);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db.db, "SELECT count(*) FROM t WHERE t MATCH ?", -1, &select, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(select, 1, query, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(select, 0), 1);
    sqlite3_finalize(select);
  }
}

}  // namespace
