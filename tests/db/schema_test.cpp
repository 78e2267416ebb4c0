#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/error.hpp"
#include "db/database.hpp"
#include "test_db.hpp"

namespace ormelk::db {
namespace {

using test::column0;
using test::fts_intact;
using test::scalar;
using test::TempDatabase;

// Compared as a whole with a query ordered by name, so a new table must go in at its sorted place.
// The order is by bytes: `_` comes before `s`, which puts session_messages before sessions and
// skill_sessions before skills.
const std::vector<std::string> kTables = {
    "instance_metadata",
    "memories",
    "memory_embeddings",
    "memory_settings",
    "memory_vector_changes",
    "memory_vector_version",
    "projects",
    "session_context",
    "session_markers",
    "session_messages",
    "sessions",
    "skill_embeddings",
    "skill_sessions",
    "skills",
};
const std::vector<std::string> kFtsTables = {"memories_fts", "session_messages_fts", "skills_fts"};
// In byte order as well. The endings ai, au and ad stand for after insert, update and delete;
// memories carries two sets, one for full text and one for the vector version.
const std::vector<std::string> kTriggers = {
    "memories_ad",
    "memories_ai",
    "memories_au",
    "memories_vector_version_ad",
    "memories_vector_version_ai",
    "memories_vector_version_au",
    "memory_embeddings_version_ad",
    "memory_embeddings_version_ai",
    "memory_embeddings_version_au",
    "session_messages_fts_ad",
    "session_messages_fts_ai",
    "session_messages_fts_au",
    "skills_ad",
    "skills_ai",
    "skills_au",
};

// A full text table keeps its data in further tables named after it with a suffix, which the last
// pattern drops. That pattern needs a character after `_fts_`, or after `_fts` and one more, so
// memories_fts itself is left to the CREATE VIRTUAL test. The sqlite_ pattern drops SQLite's own
// tables.
std::vector<std::string> ordinary_tables(SQLite::Database& c) {
  return column0(
      c,
      "SELECT name FROM sqlite_master WHERE type='table' AND sql NOT LIKE 'CREATE "
      "VIRTUAL%' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%_fts_%' ORDER BY name");
}

// Everything the schema consists of, for before/after comparisons.
std::vector<std::string> catalogue(SQLite::Database& c) {
  // The indexes SQLite makes itself for UNIQUE and PRIMARY KEY have a NULL sql, and joining NULL
  // with || would turn the whole line into NULL. The ordering makes the result independent of the
  // order of creation.
  return column0(c,
                 "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                 "ORDER BY type, name");
}

// Name and folder are derived from the id, so distinct ids never collide on the unique
// folder_path.
void add_project(SQLite::Database& c, const std::string& id, int auto_sync = 1) {
  SQLite::Statement s(c,
                      "INSERT INTO projects (id, name, folder_path, auto_sync, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, 'now', 'now')");
  s.bind(1, id);
  s.bind(2, "name-" + id);
  s.bind(3, "/folder/" + id);
  s.bind(4, auto_sync);
  s.exec();
}

// The file path follows from the id: session `s` gets /files/s.jsonl, which
// ConstraintsRefuseBadRows uses again to provoke a duplicate.
void add_session(SQLite::Database& c, const std::string& id, const std::string& project) {
  SQLite::Statement s(c,
                      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, "
                      "indexed_at) VALUES (?, ?, ?, 'claude_code', 'now', 'now')");
  s.bind(1, id);
  s.bind(2, project);
  s.bind(3, "/files/" + id + ".jsonl");
  s.exec();
}

// A session may hold each `seq` once, so callers number the messages of one session themselves.
void add_message(SQLite::Database& c, const std::string& session, int seq,
                 const std::string& text) {
  SQLite::Statement s(c,
                      "INSERT INTO session_messages (session_id, sequence_num, role, "
                      "search_content, timestamp) VALUES (?, ?, 'user', ?, '')");
  s.bind(1, session);
  s.bind(2, seq);
  s.bind(3, text);
  s.exec();
}

// Returns the new row's id for rows that refer to it. It is read right after the insert on the
// same connection, since a later insert there would replace the value.
std::int64_t add_memory(SQLite::Database& c, const std::string& project, const std::string& session,
                        const std::string& title) {
  SQLite::Statement s(c,
                      "INSERT INTO memories (project_id, session_id, memory_type, title, content, "
                      "extracted_at) VALUES (?, ?, 'fact', ?, 'content text', 'now')");
  s.bind(1, project);
  s.bind(2, session);
  s.bind(3, title);
  s.exec();
  return c.getLastInsertRowid();
}

// `project` need not be the project of `session`; the cascade test relies on giving two different
// ones.
std::int64_t add_skill(SQLite::Database& c, const std::string& project, const std::string& session,
                       const std::string& name) {
  SQLite::Statement s(c,
                      "INSERT INTO skills (project_id, session_id, name, description, "
                      "extracted_at) VALUES (?, ?, ?, 'how to', 'now')");
  s.bind(1, project);
  s.bind(2, session);
  s.bind(3, name);
  s.exec();
  return c.getLastInsertRowid();
}

TEST(Schema, NewFileHasFullSchema) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();

  EXPECT_EQ(ordinary_tables(c), kTables);
  EXPECT_EQ(column0(c,
                    "SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE "
                    "'CREATE VIRTUAL%' ORDER BY name"),
            kFtsTables);
  EXPECT_EQ(column0(c, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            kTriggers);
  // Counts the indexes the schema names itself; those SQLite makes for constraints are called
  // sqlite_autoindex_ and do not match.
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE "
                   "'idx_%'"),
            18);
  // The settings row exists from the first open, with its defaults. COALESCE is needed because a
  // single NULL would make the whole joined text NULL.
  EXPECT_EQ(column0(c,
                    "SELECT id || ',' || model_downloaded || ',' || COALESCE(model_path, "
                    "'NULL') || ',' || COALESCE(last_extraction, 'NULL') || ',' || "
                    "total_memories_extracted FROM memory_settings"),
            std::vector<std::string>{"1,0,NULL,NULL,0"});
  // Unlike the settings, the instance row is not written by opening the file.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM instance_metadata"), 0);
  EXPECT_EQ(column0(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(c, "PRAGMA wal_autocheckpoint"), 100);
  // 200 MiB in bytes: 200 * 1024 * 1024 = 209715200.
  EXPECT_EQ(scalar(c, "PRAGMA journal_size_limit"), 209715200);
}

TEST(Schema, ReaderIsConfiguredToo) {
  TempDatabase t;
  auto guard = t.db->reader->lock();
  EXPECT_EQ(scalar(guard.connection(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(guard.connection(), "PRAGMA wal_autocheckpoint"), 100);
}

// p0 is stored with auto_sync 0 and p1 with 1; after the second open both read 1. The schema text
// must come out identical and the settings row must not be doubled.
TEST(Schema, SecondOpenChangesNothingButAutoSync) {
  ormelk::testing::TempDir dir;
  std::vector<std::string> before;
  {
    auto db = open_database(dir / "dovra.db");
    auto guard = lock_connection(*db);
    add_project(guard.connection(), "p0", 0);
    add_project(guard.connection(), "p1", 1);
    before = catalogue(guard.connection());
  }
  auto db = open_database(dir / "dovra.db");
  auto guard = lock_connection(*db);
  SQLite::Database& c = guard.connection();
  EXPECT_EQ(catalogue(c), before);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memory_settings"), 1);
  EXPECT_EQ(column0(c, "SELECT auto_sync FROM projects ORDER BY id"),
            (std::vector<std::string>{"1", "1"}));
}

// Builds an older file by hand, without open_database, so that sessions lacks the later columns
// while holding a row. The open must add the columns and keep the row.
TEST(Schema, OldSessionsTableGainsTitleAiGenerated) {
  ormelk::testing::TempDir dir;
  {
    SQLite::Database old((dir / "dovra.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, folder_path TEXT NOT "
        "NULL UNIQUE, description TEXT, repo_url TEXT, language TEXT, framework TEXT, auto_sync "
        "BOOLEAN NOT NULL DEFAULT 1, longest_streak INTEGER NOT NULL DEFAULT 0, created_at TEXT "
        "NOT NULL, updated_at TEXT NOT NULL)");
    old.exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, file_path TEXT "
        "NOT NULL UNIQUE, title TEXT, ai_tool TEXT NOT NULL, message_count INTEGER NOT NULL "
        "DEFAULT 0, created_at TEXT NOT NULL, indexed_at TEXT NOT NULL, FOREIGN KEY (project_id) "
        "REFERENCES projects(id) ON DELETE CASCADE)");
    add_project(old, "p");
    add_session(old, "s1", "p");
  }
  auto db = open_database(dir / "dovra.db");
  auto guard = lock_connection(*db);
  SQLite::Database& c = guard.connection();
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = "
                   "'title_ai_generated'"),
            1);
  // The row from before the column existed reads as 0, not NULL.
  EXPECT_EQ(column0(c, "SELECT title_ai_generated FROM sessions"), std::vector<std::string>{"0"});
  // The columns of a transcript's mark come too, NULL for the old row: the
  // watcher reads such a session's file whole at its next change.
  EXPECT_EQ(column0(c,
                    "SELECT COALESCE(file_inode, 'NULL') || COALESCE(file_birth_time, 'NULL') || "
                    "COALESCE(file_head_hash, 'NULL') || COALESCE(file_tail_hash, 'NULL') FROM "
                    "sessions"),
            std::vector<std::string>{"NULLNULLNULLNULL"});
}

// A file of the build before the memory vector triggers noted changed ids
// (no memories insert trigger, no table of changes) gets the current
// triggers at its next open, rows kept; after that an outside INSERT OR
// REPLACE of a memory raises the version and notes its id.
TEST(Schema, OldMemoryVectorTriggersAreReplaced) {
  ormelk::testing::TempDir dir;
  const char* triggers =
      "SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
      "'%version%' ORDER BY name";
  std::vector<std::string> current;
  {
    auto db = open_database(dir / "dovra.db");
    auto guard = lock_connection(*db);
    SQLite::Database& c = guard.connection();
    // The expected trigger text is taken from a freshly made file, so this test needs no change
    // when the triggers' wording does.
    current = column0(c, triggers);
    ASSERT_EQ(current.size(), 6U);
    add_project(c, "p");
    add_session(c, "s", "p");
    // The first memory in a fresh file gets id 1, which the embedding below and the outside write
    // at the end both use.
    add_memory(c, "p", "s", "kept");
    c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (1, X'00')");
    for (const char* name : {"memory_embeddings_version_ai", "memory_embeddings_version_au",
                             "memory_embeddings_version_ad", "memories_vector_version_ai",
                             "memories_vector_version_au", "memories_vector_version_ad"}) {
      c.exec(std::string("DROP TRIGGER ") + name);
    }
    c.exec("DROP TABLE memory_vector_changes");
    const char* raise =
        " BEGIN UPDATE memory_vector_version SET version = version + 1 WHERE id = 1; END";
    // Each entry is the middle of a CREATE TRIGGER statement, completed by `raise`. These triggers
    // only add 1 to the version and note no id, and none of them fires on an insert into memories.
    for (std::string old : {"memory_embeddings_version_ai AFTER INSERT ON memory_embeddings",
                            "memory_embeddings_version_au AFTER UPDATE ON memory_embeddings",
                            "memory_embeddings_version_ad AFTER DELETE ON memory_embeddings",
                            "memories_vector_version_au AFTER UPDATE OF id, project_id, "
                            "memory_type, state, confidence ON memories",
                            "memories_vector_version_ad AFTER DELETE ON memories"}) {
      c.exec("CREATE TRIGGER " + old + raise);
    }
  }
  auto db = open_database(dir / "dovra.db");
  auto guard = lock_connection(*db);
  SQLite::Database& c = guard.connection();
  EXPECT_EQ(column0(c, triggers), current);
  EXPECT_EQ(ordinary_tables(c), kTables);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memory_embeddings"), 1);
  // Read after the reopen, so that the comparison below measures the outside write alone.
  const std::int64_t version = scalar(c, "SELECT version FROM memory_vector_version");
  SQLite::Database outside((dir / "dovra.db").string(), SQLite::OPEN_READWRITE);
  outside.exec(
      "INSERT OR REPLACE INTO memories (id, project_id, session_id, memory_type, title, content, "
      "extracted_at, state) VALUES (1, 'p', 's', 'fact', 't', 'c', 'now', 'removed')");
  EXPECT_EQ(scalar(c, "SELECT version FROM memory_vector_version"), version + 1);
  // The table of changes was made anew by the reopen, so this is its only row. With a version of 7
  // before the write it would read `8 1`.
  EXPECT_EQ(column0(c, "SELECT version || ' ' || memory_id FROM memory_vector_changes"),
            std::vector<std::string>{std::to_string(version + 1) + " 1"});
}

// The presence of the full text table decides: while it exists, the open does not look for its
// triggers, and a dropped one stays dropped. The vector version triggers are treated differently
// and are put back.
TEST(Schema, PresentFtsTableIsLeftAlone) {
  ormelk::testing::TempDir dir;
  {
    auto db = open_database(dir / "dovra.db");
    // The guard is a temporary that ends with this statement, before the database closes at the
    // end of the block.
    lock_connection(*db)->exec("DROP TRIGGER memories_au");
  }
  auto db = open_database(dir / "dovra.db");
  EXPECT_EQ(
      scalar(lock_connection(*db).connection(),
             "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='memories_au'"),
      0);
}

TEST(Schema, MissingFtsTableOverExistingRowsIsRebuilt) {
  ormelk::testing::TempDir dir;
  {
    auto db = open_database(dir / "dovra.db");
    auto guard = lock_connection(*db);
    SQLite::Database& c = guard.connection();
    add_project(c, "p");
    add_session(c, "s", "p");
    add_memory(c, "p", "s", "zebra crossing");
    add_memory(c, "p", "s", "yak shaving");
    // The triggers sit on memories, not on memories_fts, so dropping the full text table would
    // leave them behind. They are dropped by name to make the open find neither.
    for (const char* drop : {"DROP TRIGGER memories_ai", "DROP TRIGGER memories_ad",
                             "DROP TRIGGER memories_au", "DROP TABLE memories_fts"}) {
      c.exec(drop);
    }
  }
  auto db = open_database(dir / "dovra.db");
  auto guard = lock_connection(*db);
  SQLite::Database& c = guard.connection();
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'zebra'"), 1);
  // This delete and the update after it go through the recreated triggers. If those were missing
  // or gave the index wrong values, it would no longer agree with the rows that fts_intact
  // compares it with.
  c.exec("DELETE FROM memories WHERE title = 'zebra crossing'");
  c.exec("UPDATE memories SET access_count = 3");
  EXPECT_TRUE(fts_intact(c, "memories_fts"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'zebra'"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'yak'"), 1);
}

// The project and session must exist first: without a session the UPDATE of import_status would
// touch no row and so break no constraint, and the other rows would fail for a missing parent
// instead of their own fault.
TEST(Schema, ConstraintsRefuseBadRows) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();
  add_project(c, "p");
  add_session(c, "s", "p");
  // Each statement breaks one rule: a value outside the allowed set, a second row in a table meant
  // for one, a project that does not exist, a file path already taken, or a sequence number used
  // twice in a session.
  const char* refused[] = {
      "INSERT INTO memories (project_id, session_id, memory_type, title, content, extracted_at) "
      "VALUES ('p', 's', 'note', 't', 'c', 'now')",
      "INSERT INTO memories (project_id, session_id, memory_type, title, content, extracted_at, "
      "state) VALUES ('p', 's', 'fact', 't', 'c', 'now', 'gone')",
      "INSERT INTO session_markers (session_id, event_index, marker_type, label, created_at) "
      "VALUES ('s', 0, 'idea', 'l', 'now')",
      "INSERT INTO memory_settings (id) VALUES (2)",
      "INSERT INTO instance_metadata (id, uuid, created_at) VALUES (2, 'u', 'now')",
      "UPDATE sessions SET import_status = 'maybe'",
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
      "('s2', 'missing', '/x', 't', 'now', 'now')",
      "INSERT INTO sessions (id, project_id, file_path, ai_tool, created_at, indexed_at) VALUES "
      "('s3', 'p', '/files/s.jsonl', 't', 'now', 'now')",
      "INSERT INTO session_messages (session_id, sequence_num, role, timestamp) VALUES ('s', 0, "
      "'user', ''), ('s', 0, 'user', '')",
  };
  // Each statement runs in its own implicit transaction, so a refused one leaves nothing behind
  // for the next.
  for (const char* sql : refused) {
    EXPECT_THROW(c.exec(sql), SQLite::Exception) << sql;
  }
}

TEST(Schema, CascadesAndFullTextFollowDeletes) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();
  add_project(c, "p");
  add_project(c, "q");
  add_session(c, "s", "p");
  add_session(c, "other", "q");
  add_message(c, "s", 0, "kangaroo jumping");
  add_message(c, "s", 1, "wombat digging");
  add_memory(c, "p", "s", "platypus fact");
  // The skill belongs to project q but was found in session s of project p. It must go with the
  // session although its own project stays.
  const std::int64_t skill = add_skill(c, "q", "s", "echidna skill");
  // The link names the session that survives, so it can only vanish through the deletion of the
  // skill.
  c.exec("INSERT INTO skill_sessions (skill_id, session_id) VALUES (" + std::to_string(skill) +
         ", 'other')");
  c.exec(
      "INSERT INTO session_markers (session_id, event_index, marker_type, label, created_at) "
      "VALUES ('s', 1, 'ship', 'l', 'now')");
  c.exec(
      "INSERT INTO session_context (session_id, project_id, created_at, updated_at) VALUES "
      "('s', 'p', 'now', 'now')");
  // An update of a column outside the text must leave the message findable exactly once, neither
  // lost from the index nor entered twice.
  c.exec("UPDATE session_messages SET has_code = 1 WHERE sequence_num = 0");
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM session_messages_fts WHERE session_messages_fts "
                   "MATCH 'kangaroo'"),
            1);

  // A session delete takes its messages, memories, the skill first found in
  // it (with its links to other sessions) and markers, not its context.
  c.exec("DELETE FROM sessions WHERE id = 's'");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_messages"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM skill_sessions"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_markers"), 0);
  // The context row outlives its session; it hangs on the project.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_context"), 1);
  for (const char* fts : {"session_messages_fts", "memories_fts", "skills_fts"}) {
    EXPECT_TRUE(fts_intact(c, fts)) << fts;
  }
  EXPECT_EQ(scalar(c,
                   "SELECT COUNT(*) FROM session_messages_fts WHERE session_messages_fts "
                   "MATCH 'kangaroo OR wombat'"),
            0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'platypus'"), 0);

  // A project delete takes the context row with it.
  c.exec("DELETE FROM projects WHERE id = 'p'");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM session_context"), 0);
  // What remains is `other`, which belongs to project q.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sessions"), 1);
}

// Only the project is deleted. The embedding has no project column in its insert, so it can go
// only by way of its memory, a cascade of more than one step.
TEST(Schema, ProjectDeleteCascadesThroughEverything) {
  TempDatabase t;
  auto guard = lock_connection(*t.db);
  SQLite::Database& c = guard.connection();
  add_project(c, "p");
  add_session(c, "s", "p");
  add_message(c, "s", 0, "alpha beta");
  const std::int64_t memory = add_memory(c, "p", "s", "gamma");
  c.exec("INSERT INTO memory_embeddings (memory_id, embedding) VALUES (" + std::to_string(memory) +
         ", x'00')");
  add_skill(c, "p", "s", "delta");
  // Sends the memory through the update trigger before the delete, so the delete has to clear an
  // index entry that was rewritten once.
  c.exec("UPDATE memories SET access_count = access_count + 1");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'gamma'"), 1);
  c.exec("DELETE FROM projects WHERE id = 'p'");
  for (const char* table : {"sessions", "session_messages", "memories", "memory_embeddings",
                            "skills", "skill_sessions"}) {
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  for (const char* fts : {"session_messages_fts", "memories_fts", "skills_fts"}) {
    EXPECT_TRUE(fts_intact(c, fts)) << fts;
    EXPECT_EQ(scalar(c, std::string("SELECT COUNT(*) FROM ") + fts), 0) << fts;
  }
}

// Two folder levels are missing, and the outermost one is checked. The mask 0077 keeps the bits of
// group and others: 0700 gives 0, while 0755 would give 0055.
TEST(OpenDatabase, CreatesMissingFoldersPrivately) {
  ormelk::testing::TempDir dir;
  const auto path = dir / "x" / "y" / "dovra.db";
  auto db = open_database(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(db->path, path);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// The database and its -wal and -shm files are the owner's alone, whether
// the database is new or an earlier run left it readable by others.
TEST(OpenDatabase, FilesAreOwnerOnly) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0644 file" : "new file");
    ormelk::testing::TempDir dir;
    const auto path = dir / "dovra.db";
    if (existing) {
      // The returned database is dropped at once, so the file is closed before its mode is
      // loosened.
      open_database(path);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    // Has to stay open during the checks: SQLite normally removes the -wal and -shm files when the
    // last connection closes, and stat would then fail.
    auto db = open_database(path);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
}

// The parent `data` is a plain file, so no folder can be made or entered there. The failure must
// arrive as a ServiceError of kind Io, not as a bare filesystem exception.
TEST(OpenDatabase, DataFolderThatIsAFileIsAnIoError) {
  ormelk::testing::TempDir dir;
  ormelk::testing::write_file(dir / "data", "not a folder");
  try {
    open_database(dir / "data" / "dovra.db");
    FAIL() << "opened";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Io);
    // rfind from position 0 only tests whether the message starts with the prefix; the rest
    // depends on the system.
    EXPECT_EQ(e.message().rfind("IO error: ", 0), 0u) << e.message();
  }
}

TEST(OpenDatabase, GarbageFileIsADatabaseError) {
  ormelk::testing::TempDir dir;
  // The content has to be there: SQLite takes an empty file for a new database, while 4096 bytes
  // without its header are refused once it reads them.
  ormelk::testing::write_file(dir / "dovra.db", std::string(4096, 'g'));
  try {
    open_database(dir / "dovra.db");
    FAIL() << "opened";
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Database);
    EXPECT_EQ(e.message().rfind("Database error: ", 0), 0u) << e.message();
  }
}

// Read as a URI, this name would mean a file `data` with a mode parameter. Taken as a plain path
// it is a folder called `file:data?mode=ro` with dovra.db inside.
TEST(OpenDatabase, RelativeUriLikePathIsAPlainFile) {
  ormelk::testing::TempDir dir;
  // The working folder is shared by the whole process, so it is put back on success and on an
  // exception alike; otherwise later tests would run inside a deleted folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  try {
    auto db = open_database("file:data?mode=ro/dovra.db");
    // An absolute path keeps its meaning when the working folder changes on the next line, while
    // the database is still open.
    EXPECT_TRUE(db->path.is_absolute());
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:data?mode=ro" / "dovra.db"));
  } catch (...) {
    std::filesystem::current_path(cwd);
    throw;
  }
}

}  // namespace
}  // namespace ormelk::db
