// The database layout: connection settings, tables, the one column
// migration, indexes and full-text tables. Every step is idempotent; the open
// sequence runs them all on the writer at every start. Each throws
// ServiceError (Database) with SQLite's message at the first failing
// statement.
#pragma once

#include <SQLiteCpp/Database.h>

namespace ormelk::db {

// Foreign keys on, write-ahead logging, auto-checkpoint every 100 pages,
// journal size limit 200 MiB. Logs one WARN when the journal mode does not
// come back "wal" and carries on in the mode SQLite kept.
void configure_connection(SQLite::Database& connection);

// The fourteen tables (IF NOT EXISTS), the memory_settings and
// memory_vector_version seed rows.
void create_tables(SQLite::Database& connection);

// Adds sessions.title_ai_generated when missing; resets projects.auto_sync
// 0 to 1; adds the memory vector version's stamp and the changes' prior
// stamp when missing (a random stamp for the row); creates or replaces (when
// their text is not the current one) the triggers that raise the memory
// vector version with a new stamp and note the changed memory ids (see
// db/vector_cache.hpp).
void migrate_schema(SQLite::Database& connection);

// The eighteen indexes (IF NOT EXISTS).
void create_indexes(SQLite::Database& connection);

// Each missing full-text table with its three triggers, in one transaction
// per table. A table created over a content table that already holds rows is
// rebuilt from it at once. A table the catalogue lists is left as it is.
void create_fts_tables(SQLite::Database& connection);

}  // namespace ormelk::db
