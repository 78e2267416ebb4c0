// The database behind marker detection: MarkerStore's two steps as jobs on
// the writer connection, one job per step, so no connection is held while
// the AI tool runs.
#pragma once

#include <memory>

#include "ai/markers/detection.hpp"

namespace ormelk::db {
struct Database;
}

namespace ormelk::ai {

// load: the session's transcript path and messages; replace: the old
// markers dropped and the new ones stored in one transaction. Failures carry
// the database layer's texts ("Session not found: Query returned no rows",
// "Failed to insert marker: FOREIGN KEY constraint failed", ...).
MarkerStore database_marker_store(std::shared_ptr<db::Database> db);

}  // namespace ormelk::ai
