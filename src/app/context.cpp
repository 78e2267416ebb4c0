/*
 * Assembles the process context in a fixed order: the two event channels, then the context that
 * takes over configuration and channels, then the store that the configuration selects.
 */
#include "app/context.hpp"

#include "config/paths.hpp"
#include "db/database.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::app {

std::unique_ptr<AppContext> new_app_context(config::Config config,
                                            std::filesystem::path config_path) {
  auto app_events = runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity);
  auto ai_events = runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity);
  auto ctx = std::make_unique<AppContext>(std::move(config), std::move(config_path),
                                          std::move(app_events), std::move(ai_events));
  // The configuration now lives in the context; the parameter was moved from, so settings are read
  // through ctx->config.
  if (ctx->config.storage == config::StorageBackend::Ephemeral) {
    ctx->ephemeral = std::make_shared<ephemeral::EphemeralStore>(
        ctx->config.ephemeral.max_sessions, ctx->config.ephemeral.max_messages_per_session);
    ctx->store = store::SessionStore::ephemeral(ctx->ephemeral);
  } else {
    // If opening throws, the unique_ptr destroys the half-filled context.
    ctx->db = db::open_database(config::expand_path(ctx->config.data_dir) / "dovra.db");
    ctx->store = store::SessionStore::db(ctx->db);
  }
  return ctx;
}

}  // namespace ormelk::app
