// Walking the rows of a prepared statement.
#pragma once

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "base/error.hpp"

namespace ormelk::db {

// Steps `statement`, calling `read` on each row; rows whose conversion
// throws ServiceError are passed over, a failing step ends the walk.
template <class Read>
void walk_rows(SQLite::Statement& statement, Read&& read) {
  while (true) {
    try {
      if (!statement.executeStep()) return;
    } catch (const SQLite::Exception&) {
      return;
    }
    try {
      read(statement);
    } catch (const base::ServiceError&) {
    }
  }
}

}  // namespace ormelk::db
