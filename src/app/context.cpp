#include "app/context.hpp"

#include "config/paths.hpp"
#include "db/database.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::app {

std::unique_ptr<AppContext> new_app_context(config::Config config,
                                            std::filesystem::path config_path) {
  auto ctx = std::unique_ptr<AppContext>(new AppContext{
      .config = std::move(config),
      .config_path = std::move(config_path),
      .app_events = runtime::make_broadcast<api::SharedAppEvent>(kEventChannelCapacity),
      .ai_events = runtime::make_broadcast<api::SharedAiEvent>(kEventChannelCapacity),
  });
  if (ctx->config.storage == config::StorageBackend::Ephemeral) {
    ctx->ephemeral = std::make_shared<ephemeral::EphemeralStore>(
        ctx->config.ephemeral.max_sessions, ctx->config.ephemeral.max_messages_per_session);
  } else {
    ctx->db = db::open_database(config::expand_path(ctx->config.data_dir) / "dovra.db");
  }
  return ctx;
}

}  // namespace ormelk::app
