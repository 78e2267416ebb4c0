#include "db/schema.hpp"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <array>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kLogTarget = "ormelk::db";

constexpr const char* kProjects =
    "CREATE TABLE IF NOT EXISTS projects ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "folder_path TEXT NOT NULL UNIQUE, "
    "description TEXT, "
    "repo_url TEXT, "
    "language TEXT, "
    "framework TEXT, "
    "auto_sync BOOLEAN NOT NULL DEFAULT 1, "
    "longest_streak INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL)";

constexpr const char* kSessions =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL, "
    "file_path TEXT NOT NULL UNIQUE, "
    "title TEXT, "
    "ai_tool TEXT NOT NULL, "
    "message_count INTEGER NOT NULL DEFAULT 0, "
    "duration_ms INTEGER, "
    "has_code BOOLEAN NOT NULL DEFAULT 0, "
    "has_errors BOOLEAN NOT NULL DEFAULT 0, "
    "file_size INTEGER, "
    "file_modified TEXT, "
    "archived_file_path TEXT, "
    "archived_at TEXT, "
    "title_edited BOOLEAN NOT NULL DEFAULT 0, "
    "title_ai_generated BOOLEAN NOT NULL DEFAULT 0, "
    "memories_extracted_at TEXT, "
    "memories_extracted_count INTEGER DEFAULT 0, "
    "skills_extracted_at TEXT, "
    "skills_extracted_count INTEGER DEFAULT 0, "
    "import_status TEXT DEFAULT 'success' CHECK (import_status IN ('success', 'failed')), "
    "import_error TEXT, "
    "is_hidden BOOLEAN NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "indexed_at TEXT NOT NULL, "
    "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE)";

constexpr const char* kSessionMessages =
    "CREATE TABLE IF NOT EXISTS session_messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL, "
    "sequence_num INTEGER NOT NULL, "
    "role TEXT NOT NULL, "
    "content_preview TEXT, "
    "search_content TEXT, "
    "has_code BOOLEAN NOT NULL DEFAULT 0, "
    "has_error BOOLEAN NOT NULL DEFAULT 0, "
    "has_file_changes BOOLEAN NOT NULL DEFAULT 0, "
    "tool_name TEXT, "
    "tool_type TEXT, "
    "tool_summary TEXT, "
    "byte_offset INTEGER NOT NULL DEFAULT 0, "
    "byte_length INTEGER NOT NULL DEFAULT 0, "
    "input_tokens INTEGER, "
    "output_tokens INTEGER, "
    "cache_read_tokens INTEGER, "
    "cache_creation_tokens INTEGER, "
    "model TEXT, "
    "timestamp TEXT NOT NULL, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE, "
    "UNIQUE(session_id, sequence_num))";

constexpr const char* kMemories =
    "CREATE TABLE IF NOT EXISTS memories ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id TEXT NOT NULL, "
    "session_id TEXT NOT NULL, "
    "memory_type TEXT NOT NULL CHECK (memory_type IN ('decision', 'fact', 'preference', "
    "'context', 'task')), "
    "title TEXT NOT NULL, "
    "content TEXT NOT NULL, "
    "context TEXT, "
    "tags TEXT NOT NULL DEFAULT '[]', "
    "confidence REAL NOT NULL DEFAULT 0.5, "
    "is_validated BOOLEAN NOT NULL DEFAULT 0, "
    "extracted_at TEXT NOT NULL, "
    "file_reference TEXT, "
    "state TEXT NOT NULL DEFAULT 'new' CHECK (state IN ('new', 'low', 'high', 'removed')), "
    "access_count INTEGER NOT NULL DEFAULT 0, "
    "last_accessed_at TEXT, "
    "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

constexpr const char* kMemoryEmbeddings =
    "CREATE TABLE IF NOT EXISTS memory_embeddings ("
    "memory_id INTEGER PRIMARY KEY, "
    "embedding BLOB NOT NULL, "
    "FOREIGN KEY (memory_id) REFERENCES memories(id) ON DELETE CASCADE)";

constexpr const char* kMemorySettings =
    "CREATE TABLE IF NOT EXISTS memory_settings ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "model_downloaded BOOLEAN NOT NULL DEFAULT 0, "
    "model_path TEXT, "
    "last_extraction TEXT, "
    "total_memories_extracted INTEGER NOT NULL DEFAULT 0)";

constexpr const char* kMemorySettingsSeed =
    "INSERT OR IGNORE INTO memory_settings (id, model_downloaded, total_memories_extracted) "
    "VALUES (1, 0, 0)";
constexpr const char* kMemorySettingsSeeded = "SELECT 1 FROM memory_settings WHERE id = 1";

constexpr const char* kSkills =
    "CREATE TABLE IF NOT EXISTS skills ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id TEXT NOT NULL, "
    "session_id TEXT NOT NULL, "
    "name TEXT NOT NULL, "
    "description TEXT NOT NULL, "
    "steps TEXT NOT NULL DEFAULT '[]', "
    "confidence REAL NOT NULL DEFAULT 0.5, "
    "extracted_at TEXT NOT NULL, "
    "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

constexpr const char* kSkillEmbeddings =
    "CREATE TABLE IF NOT EXISTS skill_embeddings ("
    "skill_id INTEGER PRIMARY KEY, "
    "embedding BLOB NOT NULL, "
    "FOREIGN KEY (skill_id) REFERENCES skills(id) ON DELETE CASCADE)";

constexpr const char* kSkillSessions =
    "CREATE TABLE IF NOT EXISTS skill_sessions ("
    "skill_id INTEGER NOT NULL, "
    "session_id TEXT NOT NULL, "
    "added_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (skill_id, session_id), "
    "FOREIGN KEY (skill_id) REFERENCES skills(id) ON DELETE CASCADE, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

constexpr const char* kSessionMarkers =
    "CREATE TABLE IF NOT EXISTS session_markers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT NOT NULL, "
    "event_index INTEGER NOT NULL, "
    "marker_type TEXT NOT NULL CHECK (marker_type IN ('breakthrough', 'ship', 'decision', "
    "'bug', 'stuck')), "
    "label TEXT NOT NULL, "
    "description TEXT, "
    "created_at TEXT NOT NULL, "
    "FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

constexpr const char* kSessionContext =
    "CREATE TABLE IF NOT EXISTS session_context ("
    "session_id TEXT PRIMARY KEY, "
    "project_id TEXT NOT NULL, "
    "active_task TEXT, "
    "recent_decisions TEXT NOT NULL DEFAULT '[]', "
    "open_questions TEXT NOT NULL DEFAULT '[]', "
    "resume_context TEXT, "
    "source TEXT NOT NULL DEFAULT 'startup', "
    "created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE)";

constexpr const char* kInstanceMetadata =
    "CREATE TABLE IF NOT EXISTS instance_metadata ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "uuid TEXT NOT NULL, "
    "instance_name TEXT, "
    "created_at TEXT NOT NULL)";

// What kept memory vectors are checked against (db/vector_cache.hpp): the
// file's random id, and a version that every change able to alter a
// project's vector rows or their order raises in the same transaction,
// drawing a new random stamp each time, so that a version number reached
// again after an older copy of the file was restored into it does not look
// like the state once kept under that number.
// Memory ids are never reused (AUTOINCREMENT), so a new memory has no
// embedding row before its own insert raises it, unless another program
// wrote the embedding first or wrote the memory over an old one (INSERT OR
// REPLACE, which deletes without delete triggers): the insert trigger raises
// the version then.
constexpr const char* kMemoryVectorVersion =
    "CREATE TABLE IF NOT EXISTS memory_vector_version ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "file_id INTEGER NOT NULL, "
    "version INTEGER NOT NULL, "
    "stamp INTEGER NOT NULL DEFAULT (random()))";
// A file written before the stamp gains it in place (ADD COLUMN takes no
// expression as default), and its row a random one.
constexpr const char* kMemoryVectorStampPresent =
    "SELECT 1 FROM pragma_table_info('memory_vector_version') WHERE name = 'stamp'";
constexpr const char* kAddMemoryVectorStamp =
    "ALTER TABLE memory_vector_version ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0";
constexpr const char* kDrawMemoryVectorStamp = "UPDATE memory_vector_version SET stamp = random()";

constexpr const char* kMemoryVectorVersionSeed =
    "INSERT OR IGNORE INTO memory_vector_version (id, file_id, version) VALUES (1, random(), 0)";
constexpr const char* kMemoryVectorVersionSeeded =
    "SELECT 1 FROM memory_vector_version WHERE id = 1";

// The memory ids each raise of the version concerns, under the version it
// raised to, with the stamp it raised from (NULL in notes written before
// stamps); those of the last kMemoryVectorChangesKept versions are kept.
constexpr int kMemoryVectorChangesKept = 10000;
constexpr const char* kMemoryVectorChanges =
    "CREATE TABLE IF NOT EXISTS memory_vector_changes ("
    "version INTEGER NOT NULL, "
    "memory_id INTEGER NOT NULL, "
    "prior_stamp INTEGER, "
    "PRIMARY KEY (version, memory_id)) WITHOUT ROWID";
constexpr const char* kMemoryVectorPriorStampPresent =
    "SELECT 1 FROM pragma_table_info('memory_vector_changes') WHERE name = 'prior_stamp'";
constexpr const char* kAddMemoryVectorPriorStamp =
    "ALTER TABLE memory_vector_changes ADD COLUMN prior_stamp INTEGER";

// A trigger that notes one memory id, or two (the second only when it
// differs from the first), under the version it is about to raise to and
// with the stamp it raises from, then raises the version with a new stamp.
struct VectorTrigger {
  const char* name;
  const char* event;      // what it fires on, "AFTER ... ON ..." and any WHEN
  const char* memory_id;  // as the trigger sees it
  const char* other_id;   // or nullptr
};

constexpr VectorTrigger kVectorTriggers[] = {
    {"memory_embeddings_version_ai", "AFTER INSERT ON memory_embeddings", "new.memory_id", nullptr},
    {"memory_embeddings_version_au", "AFTER UPDATE ON memory_embeddings", "old.memory_id",
     "new.memory_id"},
    {"memory_embeddings_version_ad", "AFTER DELETE ON memory_embeddings", "old.memory_id", nullptr},
    {"memories_vector_version_ai",
     "AFTER INSERT ON memories "
     "WHEN EXISTS (SELECT 1 FROM memory_embeddings WHERE memory_id = new.id)",
     "new.id", nullptr},
    {"memories_vector_version_au",
     "AFTER UPDATE OF id, project_id, memory_type, state, confidence ON memories", "old.id",
     "new.id"},
    {"memories_vector_version_ad", "AFTER DELETE ON memories", "old.id", nullptr},
};

// The text SQLite keeps in sqlite_master for the trigger.
std::string vector_trigger_sql(const VectorTrigger& trigger) {
  constexpr const char* kNote =
      "INSERT OR IGNORE INTO memory_vector_changes (version, memory_id, prior_stamp) "
      "SELECT version + 1, ";
  std::string sql = std::string("CREATE TRIGGER ") + trigger.name + ' ' + trigger.event +
                    " BEGIN " + kNote + trigger.memory_id +
                    ", stamp FROM memory_vector_version WHERE id = 1; ";
  if (trigger.other_id != nullptr) {
    sql += std::string(kNote) + trigger.other_id +
           ", stamp FROM memory_vector_version WHERE id = 1 AND " + trigger.other_id + " IS NOT " +
           trigger.memory_id + "; ";
  }
  sql +=
      "UPDATE memory_vector_version SET version = version + 1, stamp = random() WHERE id = 1; "
      "DELETE FROM memory_vector_changes WHERE version <= (SELECT version - " +
      std::to_string(kMemoryVectorChangesKept) + " FROM memory_vector_version WHERE id = 1); END";
  return sql;
}

constexpr std::array kTableStatements = {
    kProjects,
    kSessions,
    kSessionMessages,
    kMemories,
    kMemoryEmbeddings,
    kMemorySettings,
    kMemorySettingsSeed,
    kSkills,
    kSkillEmbeddings,
    kSkillSessions,
    kSessionMarkers,
    kSessionContext,
    kInstanceMetadata,
    kMemoryVectorVersion,
    kMemoryVectorVersionSeed,
    kMemoryVectorChanges,
};

// True when `sql` (a query) gives a row.
bool has_row(SQLite::Database& connection, const char* sql) {
  SQLite::Statement query(connection, sql);
  return query.executeStep();
}

constexpr std::array kIndexStatements = {
    "CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_created ON sessions(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_messages_session ON session_messages(session_id, "
    "sequence_num)",
    "CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON session_messages(session_id, "
    "timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_messages_has_error ON session_messages(session_id, "
    "has_error) WHERE has_error = 1",
    "CREATE INDEX IF NOT EXISTS idx_messages_model ON session_messages(session_id, model) "
    "WHERE model IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_messages_role_tool ON session_messages(session_id, role, "
    "tool_type)",
    "CREATE INDEX IF NOT EXISTS idx_memories_project ON memories(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_type ON memories(memory_type)",
    "CREATE INDEX IF NOT EXISTS idx_memories_confidence ON memories(confidence DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_state ON memories(project_id, state, confidence "
    "DESC)",
    "CREATE INDEX IF NOT EXISTS idx_skills_project ON skills(project_id)",
    "CREATE INDEX IF NOT EXISTS idx_skills_session ON skills(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_skills_confidence ON skills(confidence DESC)",
    "CREATE INDEX IF NOT EXISTS idx_skill_sessions_skill ON skill_sessions(skill_id)",
    "CREATE INDEX IF NOT EXISTS idx_session_context_project ON session_context(project_id, "
    "updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_markers_session ON session_markers(session_id, "
    "event_index)",
};

// One full-text table over its content table, with everything needed to
// create it and to tell whether the content table holds rows already.
struct FtsTable {
  const char* lookup;        // catalogue query for the table's name
  const char* create;        // CREATE VIRTUAL TABLE
  const char* triggers[3];   // insert, delete, update
  const char* content_rows;  // does the content table hold any row?
  const char* rebuild;       // FTS5 'rebuild' command
};

constexpr FtsTable kFtsTables[] = {
    {
        "SELECT name FROM sqlite_master WHERE type='table' AND name='session_messages_fts'",
        "CREATE VIRTUAL TABLE session_messages_fts USING fts5(search_content, "
        "content='session_messages', content_rowid='id', tokenize='porter unicode61')",
        {
            "CREATE TRIGGER session_messages_fts_ai AFTER INSERT ON session_messages BEGIN "
            "INSERT INTO session_messages_fts(rowid, search_content) VALUES (new.id, "
            "new.search_content); END",
            "CREATE TRIGGER session_messages_fts_ad AFTER DELETE ON session_messages BEGIN "
            "INSERT INTO session_messages_fts(session_messages_fts, rowid, search_content) "
            "VALUES ('delete', old.id, old.search_content); END",
            "CREATE TRIGGER session_messages_fts_au AFTER UPDATE ON session_messages BEGIN "
            "INSERT INTO session_messages_fts(session_messages_fts, rowid, search_content) "
            "VALUES ('delete', old.id, old.search_content); "
            "INSERT INTO session_messages_fts(rowid, search_content) VALUES (new.id, "
            "new.search_content); END",
        },
        "SELECT EXISTS (SELECT 1 FROM session_messages)",
        "INSERT INTO session_messages_fts(session_messages_fts) VALUES ('rebuild')",
    },
    {
        "SELECT name FROM sqlite_master WHERE type='table' AND name='memories_fts'",
        "CREATE VIRTUAL TABLE memories_fts USING fts5(title, content, context, tags, "
        "content='memories', content_rowid='id', tokenize='porter unicode61')",
        {
            "CREATE TRIGGER memories_ai AFTER INSERT ON memories BEGIN "
            "INSERT INTO memories_fts(rowid, title, content, context, tags) VALUES (new.id, "
            "new.title, new.content, new.context, new.tags); END",
            "CREATE TRIGGER memories_ad AFTER DELETE ON memories BEGIN "
            "INSERT INTO memories_fts(memories_fts, rowid, title, content, context, tags) "
            "VALUES ('delete', old.id, old.title, old.content, old.context, old.tags); END",
            "CREATE TRIGGER memories_au AFTER UPDATE ON memories BEGIN "
            "INSERT INTO memories_fts(memories_fts, rowid, title, content, context, tags) "
            "VALUES ('delete', old.id, old.title, old.content, old.context, old.tags); "
            "INSERT INTO memories_fts(rowid, title, content, context, tags) VALUES (new.id, "
            "new.title, new.content, new.context, new.tags); END",
        },
        "SELECT EXISTS (SELECT 1 FROM memories)",
        "INSERT INTO memories_fts(memories_fts) VALUES ('rebuild')",
    },
    {
        "SELECT name FROM sqlite_master WHERE type='table' AND name='skills_fts'",
        "CREATE VIRTUAL TABLE skills_fts USING fts5(name, description, steps, "
        "content='skills', content_rowid='id', tokenize='porter unicode61')",
        {
            "CREATE TRIGGER skills_ai AFTER INSERT ON skills BEGIN "
            "INSERT INTO skills_fts(rowid, name, description, steps) VALUES (new.id, "
            "new.name, new.description, new.steps); END",
            "CREATE TRIGGER skills_ad AFTER DELETE ON skills BEGIN "
            "INSERT INTO skills_fts(skills_fts, rowid, name, description, steps) "
            "VALUES ('delete', old.id, old.name, old.description, old.steps); END",
            "CREATE TRIGGER skills_au AFTER UPDATE ON skills BEGIN "
            "INSERT INTO skills_fts(skills_fts, rowid, name, description, steps) "
            "VALUES ('delete', old.id, old.name, old.description, old.steps); "
            "INSERT INTO skills_fts(rowid, name, description, steps) VALUES (new.id, "
            "new.name, new.description, new.steps); END",
        },
        "SELECT EXISTS (SELECT 1 FROM skills)",
        "INSERT INTO skills_fts(skills_fts) VALUES ('rebuild')",
    },
};

// Runs a pragma that answers one row; no row is a failure.
SQLite::Statement query_one_row(SQLite::Database& connection, const char* sql) {
  SQLite::Statement stmt(connection, sql);
  if (!stmt.executeStep()) {
    throw base::ServiceError::database(std::string("no row returned by: ") + sql, SQLITE_ERROR);
  }
  return stmt;
}

bool catalogue_lists(SQLite::Database& connection, const char* lookup) {
  try {
    SQLite::Statement stmt(connection, lookup);
    return stmt.executeStep();
  } catch (const SQLite::Exception&) {
    return false;  // a failed look-up counts as a missing table
  }
}

void create_fts_table(SQLite::Database& connection, const FtsTable& table) {
  SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
  connection.exec(table.create);
  for (const char* trigger : table.triggers) connection.exec(trigger);
  SQLite::Statement rows(connection, table.content_rows);
  if (rows.executeStep() && column_bool(rows, 0)) connection.exec(table.rebuild);
  rows.reset();
  transaction.commit();
}

// Gives a file written before the version's stamp its two stamp columns,
// creates the memory vector triggers that are missing and replaces those
// whose text is not the current one (a file written before they noted the
// changed memory ids, before the insert trigger, or before stamps), in one
// transaction, and only when there is something to change.
void update_vector_triggers(SQLite::Database& connection) {
  const bool add_stamp = !has_row(connection, kMemoryVectorStampPresent);
  const bool add_prior_stamp = !has_row(connection, kMemoryVectorPriorStampPresent);
  std::vector<const VectorTrigger*> stale;
  {
    SQLite::Statement stored(connection,
                             "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    for (const VectorTrigger& trigger : kVectorTriggers) {
      stored.bind(1, trigger.name);
      if (!stored.executeStep() || column_optional_text(stored, 0) != vector_trigger_sql(trigger)) {
        stale.push_back(&trigger);
      }
      stored.reset();
    }
  }
  if (stale.empty() && !add_stamp && !add_prior_stamp) return;
  SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
  // Looked at again under the write lock: another process may have added
  // them meanwhile.
  if (add_stamp && !has_row(connection, kMemoryVectorStampPresent)) {
    connection.exec(kAddMemoryVectorStamp);
    connection.exec(kDrawMemoryVectorStamp);
  }
  if (add_prior_stamp && !has_row(connection, kMemoryVectorPriorStampPresent)) {
    connection.exec(kAddMemoryVectorPriorStamp);
  }
  for (const VectorTrigger* trigger : stale) {
    connection.exec(std::string("DROP TRIGGER IF EXISTS ") + trigger->name);
    connection.exec(vector_trigger_sql(*trigger));
  }
  transaction.commit();
}

}  // namespace

void configure_connection(SQLite::Database& connection) {
  try {
    connection.exec("PRAGMA foreign_keys = ON");
    {
      SQLite::Statement mode = query_one_row(connection, "PRAGMA journal_mode = WAL");
      const std::optional<std::string> value = column_optional_text(mode, 0);
      if (value != std::optional<std::string>("wal")) {
        base::log_warn(kLogTarget, "Database journal mode is {} instead of wal",
                       value.value_or("unknown"));
      }
    }
    query_one_row(connection, "PRAGMA wal_autocheckpoint = 100");
    query_one_row(connection, "PRAGMA journal_size_limit = 209715200");
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

void create_tables(SQLite::Database& connection) {
  try {
    // CREATE ... IF NOT EXISTS of a present table or trigger takes no write
    // lock; a seed's INSERT would even when it ignores its row, so each runs
    // only when its row is missing.
    for (const char* statement : kTableStatements) {
      if (statement == kMemorySettingsSeed && has_row(connection, kMemorySettingsSeeded)) continue;
      if (statement == kMemoryVectorVersionSeed && has_row(connection, kMemoryVectorVersionSeeded))
        continue;
      connection.exec(statement);
    }
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

void migrate_schema(SQLite::Database& connection) {
  try {
    std::int64_t present = 0;
    {
      SQLite::Statement count = query_one_row(
          connection,
          "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'title_ai_generated'");
      present = column_int64(count, 0);
    }
    if (present <= 0) {
      connection.exec(
          "ALTER TABLE sessions ADD COLUMN title_ai_generated BOOLEAN NOT NULL DEFAULT 0");
    }
    // What identifies the bytes a session was stored from (model::FileMark).
    for (const char* column :
         {"file_inode", "file_tail_hash", "file_birth_time", "file_head_hash"}) {
      const std::string sql = fmt::format(
          "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = '{}'", column);
      SQLite::Statement count = query_one_row(connection, sql.c_str());
      if (column_int64(count, 0) > 0) continue;
      connection.exec(fmt::format("ALTER TABLE sessions ADD COLUMN {} INTEGER", column));
    }
    // Only when there is something to change: an UPDATE takes the write
    // lock even when it matches no row, and a current database must open
    // while another process writes.
    if (has_row(connection, "SELECT 1 FROM projects WHERE auto_sync = 0 LIMIT 1")) {
      connection.exec("UPDATE projects SET auto_sync = 1 WHERE auto_sync = 0");
    }
    update_vector_triggers(connection);
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

void create_indexes(SQLite::Database& connection) {
  try {
    for (const char* statement : kIndexStatements) connection.exec(statement);
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

void create_fts_tables(SQLite::Database& connection) {
  try {
    for (const FtsTable& table : kFtsTables) {
      if (!catalogue_lists(connection, table.lookup)) create_fts_table(connection, table);
    }
  } catch (const SQLite::Exception& e) {
    throw database_error(e);
  }
}

}  // namespace ormelk::db
