/*
 * Answers the health check with status, version and storage kind, and adds the instance's uuid and
 * name when a database is present and gives them.
 */
#include "api/core_routes.hpp"

#include "db/database.hpp"
#include "db/instance.hpp"
#include "runtime/blocking.hpp"

namespace ormelk::api {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> health_handler(AppState state, HttpRequest, PathParams) {
  nlohmann::json body = nlohmann::json::object();
  body["status"] = "ok";
  body["version"] = kServiceVersion;
  body["storage"] = std::string(config::storage_backend_name(state.storage));
  if (state.db) {
    auto db = state.db;
    db::InstanceMetadata meta = co_await runtime::run_blocking([db]() -> db::InstanceMetadata {
      try {
        auto guard = db->reader->lock();
        return db::read_instance_metadata(guard.connection());
      } catch (...) {
        // Any failure to read gives default metadata, so a database in trouble does not turn the
        // health check into an error.
        return {};
      }
    });
    if (meta.uuid) body["instance_uuid"] = *meta.uuid;
    if (meta.instance_name) body["instance_name"] = *meta.instance_name;
  }
  co_return json_response(200, body);
}

}  // namespace ormelk::api
