// SessionStore: where the service keeps its projects, sessions and messages,
// the database or the in-memory store, whichever start-up opened.
//
// The store folder is the one place that chooses between the two: ingestion
// (store/ingest.hpp), the session and project routes (store/sessions.hpp,
// store/projects.hpp) and the instance identity (store/instance.hpp) call
// its operations, and each operation decides once what the in-memory store
// answers where it keeps less than the database. The accessors below are for
// work that exists in one mode only (the AI hand-over, the MCP server).
//
// Operations throw ServiceError; a database failure is SQLite's (see
// base/error.hpp).
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "db/database.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::store {

struct SessionStore {
  std::variant<std::shared_ptr<db::Database>, std::shared_ptr<ephemeral::EphemeralStore>> backend;

  static std::shared_ptr<const SessionStore> db(std::shared_ptr<db::Database> database);
  static std::shared_ptr<const SessionStore> ephemeral(
      std::shared_ptr<ephemeral::EphemeralStore> store);

  const std::shared_ptr<db::Database>* database() const {
    return std::get_if<std::shared_ptr<db::Database>>(&backend);
  }
  const std::shared_ptr<ephemeral::EphemeralStore>* in_memory() const {
    return std::get_if<std::shared_ptr<ephemeral::EphemeralStore>>(&backend);
  }
  // Db or Ephemeral, as the configuration names it.
  config::StorageBackend storage() const {
    return database() ? config::StorageBackend::Db : config::StorageBackend::Ephemeral;
  }
};
using SharedSessionStore = std::shared_ptr<const SessionStore>;

}  // namespace ormelk::store
