// The one INSERT (and UPDATE) of a session_messages row and its binding, shared by the
// storing of parsed transcripts and the append route.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>

#include "model/records.hpp"

namespace ormelk::db {

// INSERT [OR IGNORE] INTO session_messages with the 19 columns session_id,
// sequence_num and the record's 17 values, bound as ?1 ... ?19.
extern const char* const kInsertMessageRow;
extern const char* const kInsertMessageRowOrIgnore;
// UPDATE of the 17 values of the row (?1, ?2) with the same parameters.
extern const char* const kUpdateMessageRow;

// Binds all 19 parameters of one row. The offset and length are given apart
// from the record because a caller may rebase them. Texts are bound without
// a copy: `session_id` and `message` must outlive the statement's run.
void bind_message_row(SQLite::Statement& statement, const std::string& session_id,
                      std::int64_t sequence_num, std::int64_t byte_offset, std::int64_t byte_length,
                      const model::MessageRecord& message);

}  // namespace ormelk::db
