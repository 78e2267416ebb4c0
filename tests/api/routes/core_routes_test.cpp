// GET /health in database mode, through the router: the instance keys as the
// instance row holds them, and the plain body when the row cannot be read.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>

#include "api/routes/build_router.hpp"
#include "db/database.hpp"
#include "db/instance.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::api {
namespace {

constexpr const char* kPlainDb = R"({"status":"ok","storage":"db","version":"0.3.0"})";

class CoreMoreHealth : public ::testing::Test {
 protected:
  CoreMoreHealth() : db_(db::open_database(dir_ / "dovra.db")) {}

  HttpResponse get_health(std::optional<std::string> api_key = std::nullopt) {
    Router router = build_router(
        AppState{dir_ / "config.toml", std::move(api_key),
                 runtime::make_broadcast<model::SharedAppEvent>(model::kEventChannelCapacity),
                 runtime::make_broadcast<model::SharedAiEvent>(model::kEventChannelCapacity),
                 ai::AiTaskQueue{}, store::SessionStore::db(db_)},
        HostNames{"127.0.0.1", "testhost"});
    HttpRequest request;
    request.method = "GET";
    request.target = "/health";
    request.headers = {{"Host", "127.0.0.1"}};
    return runtime_.block_on(router.handle(std::move(request)));
  }
  void on_writer(const std::function<void(SQLite::Database&)>& work) {
    auto guard = db_->writer->lock();
    work(guard.connection());
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  runtime::Runtime runtime_{2};
};

TEST_F(CoreMoreHealth, InstanceKeysFollowTheRow) {
  // No row yet (creating the identity failed at start, say).
  HttpResponse bare = get_health();
  EXPECT_EQ(bare.status, 200u);
  EXPECT_EQ(bare.body, kPlainDb);
  EXPECT_EQ(bare.header("content-type"), "application/json");

  std::string uuid;
  on_writer([&](SQLite::Database& c) { uuid = db::get_or_create_instance_uuid(c); });
  EXPECT_EQ(get_health().body, R"({"instance_uuid":")" + uuid +
                                   R"(","status":"ok","storage":"db","version":"0.3.0"})");

  on_writer([](SQLite::Database& c) { db::set_instance_name(c, "Büro \"2\""); });
  const std::string named = R"({"instance_name":"Büro \"2\"","instance_uuid":")" + uuid +
                            R"(","status":"ok","storage":"db","version":"0.3.0"})";
  EXPECT_EQ(get_health().body, named);
  // The key never guards the route.
  EXPECT_EQ(get_health(std::string("k")).body, named);
}

TEST_F(CoreMoreHealth, UnreadableColumnsOrTableLeaveTheKeysOut) {
  on_writer([](SQLite::Database& c) {
    db::get_or_create_instance_uuid(c);
    c.exec("UPDATE instance_metadata SET uuid = X'00FF', instance_name = CAST(X'FF' AS TEXT)");
  });
  EXPECT_EQ(get_health().body, kPlainDb);

  on_writer([](SQLite::Database& c) { c.exec("DROP TABLE instance_metadata"); });
  HttpResponse failed = get_health();
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, kPlainDb);
}

}  // namespace
}  // namespace ormelk::api
