// The server start's mDNS step against a real database and a recording
// responder: what it announces and the log lines of success and failure.
#include "app/mdns_start.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "db/instance.hpp"
#include "mdns/fake_responder.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::app {
namespace {

using mdns::local_hostname;
using mdns::MdnsHandle;
using mdns::MdnsResponder;
using mdns::MdnsResponderError;
using mdns::ResponderStarter;
using mdns::ServiceDescription;
using mdns::txt_properties;
using mdns::TxtProperty;
using mdns::test::FakeResponder;

// Runs the announcement step against a fresh database and a responder that records its calls.
// run() executes the coroutine to its end and leaves the captured log in the log member, so a test
// reads log and announced() after run() has returned.
class MdnsAdvertise : public ::testing::Test {
 protected:
  // Standard error is captured just around the step, so log holds the lines of the latest run
  // alone.
  std::optional<MdnsHandle> run(config::Config config, ResponderStarter start) {
    ::testing::internal::CaptureStderr();
    auto handle = runtime.block_on(start_mdns_advertisement(std::move(config), db, 19420, start));
    log = ::testing::internal::GetCapturedStderr();
    return handle;
  }
  std::optional<MdnsHandle> run(config::Config config) {
    // The starter reads the fake member when it is called, not when it is built, so a test can set
    // up or replace the fake beforehand.
    return run(std::move(config), [this] { return fake; });
  }
  std::string stored_uuid() {
    auto guard = db->writer->lock();
    return db::get_or_create_instance_uuid(guard.connection());
  }
  void add_projects(int n) {
    auto guard = db->writer->lock();
    SQLite::Statement insert(guard.connection(),
                             "INSERT INTO projects (id, name, folder_path, created_at, updated_at) "
                             "VALUES (?, 'p', ?, 't', 't')");
    // Id and folder path differ for each row. A statement that has run must be reset before new
    // values can be bound to it.
    for (int i = 0; i < n; ++i) {
      insert.bind(1, "id" + std::to_string(i));
      insert.bind(2, "/p/" + std::to_string(i));
      insert.exec();
      insert.reset();
    }
  }
  // Throws if nothing was registered, so a test that calls this without an announcement fails
  // instead of reading a missing element.
  const ServiceDescription& announced() { return fake->registered.at(0); }
  std::string txt_value(const std::string& key) {
    for (const auto& p : announced().txt) {
      if (p.key == key) return p.value;
    }
    // Keeps a missing key apart from a key with an empty value.
    return "(absent)";
  }

  // Members are destroyed in reverse order, so the folder has to come before the database whose
  // file it holds.
  testing::TempDir dir;
  std::shared_ptr<db::Database> db = db::open_database(dir / "dovra.db");
  runtime::Runtime runtime{2};
  std::shared_ptr<FakeResponder> fake = std::make_shared<FakeResponder>();
  std::string log;
};

TEST_F(MdnsAdvertise, DefaultNameFromHostAndUuid) {
  auto handle = run(config::Config{});
  ASSERT_TRUE(handle) << log;
  std::string uuid = stored_uuid();
  // Without a configured name, the host name and the first eight characters of the stored UUID
  // make up the instance name.
  std::string name = "Ormelk-" + local_hostname() + "-" + uuid.substr(0, 8);
  EXPECT_EQ(handle->full_name(), name + "._ormelk._tcp.local.");
  EXPECT_EQ(announced().instance_name, name);
  EXPECT_EQ(announced().host_name, local_hostname() + ".local.");
  EXPECT_EQ(announced().port, 19420);
  EXPECT_EQ(announced().txt,
            txt_properties({"0.3.0", uuid, local_hostname(), std::nullopt, 0, false}));
  EXPECT_NE(log.find("INFO ormelk::api: mDNS service discovery enabled on local network"),
            std::string::npos)
      << log;
}

TEST_F(MdnsAdvertise, ConfiguredNameKeyAndProjectCount) {
  add_projects(12);
  config::Config config;
  config.server.instance_name = "Desk";
  config.server.api_key = "";  // an empty key is still a key
  auto handle = run(config);
  ASSERT_TRUE(handle) << log;
  EXPECT_EQ(announced().instance_name, "Desk");
  EXPECT_EQ(handle->full_name(), "Desk._ormelk._tcp.local.");
  EXPECT_EQ(txt_value("api_key_required"), "true");
  EXPECT_EQ(txt_value("projects"), "12");
  // A configured name is also announced as a property of its own, placed last.
  EXPECT_EQ(announced().txt.back(), (TxtProperty{"name", "Desk"}));
}

TEST_F(MdnsAdvertise, FailuresEndInOneWarning) {
  struct Case {
    std::function<void(FakeResponder&)> arrange;
    bool start_fails;
    std::string message;
  };
  // One case for each stage that can fail: starting the responder, describing the service and
  // registering it. Each stage has its own text, but all end in the same warning and return no
  // handle, so the server start can go on.
  const std::vector<Case> cases = {
      {[](FakeResponder&) {}, true, "Failed to create mDNS daemon: no poller"},
      {[](FakeResponder& f) { f.refuse_describe = "bad"; }, false,
       "Failed to create service info: bad"},
      {[](FakeResponder& f) { f.refuse_register = "taken"; }, false,
       "Failed to register mDNS service: taken"},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so that a refusal set by one does not carry over into the next.
    fake = std::make_shared<FakeResponder>();
    c.arrange(*fake);
    ResponderStarter start = [this, fails = c.start_fails]() -> std::shared_ptr<MdnsResponder> {
      if (fails) throw MdnsResponderError("no poller");
      return fake;
    };
    auto handle = run(config::Config{}, start);
    EXPECT_FALSE(handle);
    EXPECT_NE(log.find("WARN ormelk::api: mDNS discovery unavailable: " + c.message +
                       " (continuing without it)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("discovery enabled"), std::string::npos);
  }
}

// With no interface to announce on (a machine with loopback only) the log
// does not claim discovery is enabled; the handle is kept, as the responder
// starts announcing once an interface comes up.
TEST_F(MdnsAdvertise, NoInterfaceIsNotCalledEnabled) {
  fake->interfaces = 0;
  auto handle = run(config::Config{});
  ASSERT_TRUE(handle) << log;
  EXPECT_EQ(log.find("discovery enabled"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN ormelk::api: mDNS discovery waits for a network interface: none with "
                     "IPv4 multicast is up"),
            std::string::npos)
      << log;
}

TEST_F(MdnsAdvertise, UuidFailureAnnouncesNothing) {
  {
    // The inner block gives the writer back before run() needs the database.
    auto guard = db->writer->lock();
    guard.connection().exec("DROP TABLE instance_metadata");
  }
  auto handle = run(config::Config{});
  EXPECT_FALSE(handle);
  // The UUID is fetched before the responder is used, so a failure there leaves no call behind.
  EXPECT_TRUE(fake->calls_so_far().empty());
  EXPECT_NE(log.find("mDNS discovery unavailable: Failed to get instance UUID: "),
            std::string::npos)
      << log;
}

TEST_F(MdnsAdvertise, ProjectCountFailureCountsZero) {
  add_projects(3);
  auto before = count_projects(db);
  // Counting 3 first proves that the rows are seen, so the later 0 can come only from the failed
  // query and not from an empty table.
  EXPECT_EQ(runtime.block_on(std::move(before)), 3u);
  {
    auto guard = db->writer->lock();
    guard.connection().exec("PRAGMA foreign_keys = OFF");
    // With the table renamed, the count query fails. The failure is turned into 0 and not passed
    // on, so a broken count does not stop the announcement.
    guard.connection().exec("ALTER TABLE projects RENAME TO projects_gone");
  }
  auto counting = count_projects(db);
  EXPECT_EQ(runtime.block_on(std::move(counting)), 0u);
}

}  // namespace
}  // namespace ormelk::app
