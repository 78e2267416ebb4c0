/*
 * Wraps an opened backend in a shared, const SessionStore; the pointer's type selects the variant
 * alternative that database() and in_memory() later look for.
 */
#include "store/store.hpp"

#include <utility>

namespace ormelk::store {

std::shared_ptr<const SessionStore> SessionStore::db(std::shared_ptr<db::Database> database) {
  return std::make_shared<const SessionStore>(SessionStore{std::move(database)});
}

std::shared_ptr<const SessionStore> SessionStore::ephemeral(
    std::shared_ptr<ephemeral::EphemeralStore> store) {
  return std::make_shared<const SessionStore>(SessionStore{std::move(store)});
}

}  // namespace ormelk::store
