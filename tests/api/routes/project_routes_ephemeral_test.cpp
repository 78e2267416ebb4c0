// The project routes over the in-memory store.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/project_harness.hpp"

namespace ormelk::api {
namespace {

using nlohmann::json;
using testing::ProjectHarness;

// Runs the project endpoints against the store held in memory and checks both the replies and what
// later requests see. The fixture owns the harness, and a new fixture is built for each test, so
// the exact totals count only what the test itself created. Projects are made through the create
// endpoint, while sessions are put straight into the store. The delete test then looks at both
// sides, through the endpoints and in the store.
std::vector<std::string> names_of(const json& projects) {
  std::vector<std::string> out;
  for (const json& p : projects) out.push_back(p.at("name").get<std::string>());
  return out;
}

class EphemeralProjects : public ::testing::Test {
 protected:
  // ASSERT_EQ cannot be used in a function that returns a value, so a refused create is only
  // recorded here. The run goes on to at("id"), which throws if the reply has no such key.
  std::string create(const std::string& name, const std::string& folder) {
    auto reply =
        h.call("POST", "/api/projects", json({{"name", name}, {"folder_path", folder}}).dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json().at("id");
  }
  // The session gets one default message, so a kept session shows a message count of 1 and a
  // removed one shows 0.
  void add_session(const std::string& id, const std::string& project) {
    h.ephemeral()->insert_ephemeral_session(id, project, "/t/" + id, "claude_code", std::nullopt, 1,
                                            10, false, false, {ephemeral::EphemeralMessage{}});
  }

  ProjectHarness h{ProjectHarness::Mode::Ephemeral};
};

TEST_F(EphemeralProjects, ListSortsByNameBytesAndCutsThePage) {
  // The names go in unsorted, so the expected order cannot come from the order of insertion.
  for (const char* name : {"alpha", "Zeta", "abc", "ab"}) create(name, std::string("/w/") + name);

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Bytes decide the order: "Z" (0x5A) comes before "a" (0x61), and "ab" before the longer "abc".
  // A limit of -1 sets no cap, so an offset of 2 leaves the last two names.
  const std::vector<Case> cases = {
      {"", {"Zeta", "ab", "abc", "alpha"}},
      {"?limit=0", {}},
      {"?limit=2&offset=1", {"ab", "abc"}},
      {"?offset=4", {}},
      {"?limit=-1&offset=2", {"abc", "alpha"}},
      {"?offset=-5", {}},  // read as a huge unsigned count
  };
  for (const Case& c : cases) {
    auto reply = h.call("GET", "/api/projects" + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query;
    json body = reply.json();
    EXPECT_EQ(names_of(body.at("projects")), c.names) << c.query;
    // The total counts the stored projects, not the page, so it stays 4 even where the page is
    // empty.
    EXPECT_EQ(body.at("total"), 4) << c.query;
  }
  json first = h.call("GET", "/api/projects?limit=1").json().at("projects").at(0);
  EXPECT_EQ(first.size(), 4u);
  for (const char* key : {"id", "name", "folder_path", "created_at"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
}

TEST_F(EphemeralProjects, CreateForAKnownFolderAnswersTheStoredProject) {
  auto first = h.call("POST", "/api/projects",
                      R"({"name":"First","folder_path":"/w/app","language":"C++"})");
  ASSERT_EQ(first.status, 200u);
  auto second = h.call("POST", "/api/projects", R"({"name":"Second","folder_path":"/w/app"})");
  ASSERT_EQ(second.status, 200u);
  // Equal bodies mean that the id and the creation stamp are also those of the first call.
  EXPECT_EQ(first.body, second.body);
  json body = second.json();
  EXPECT_EQ(body.at("name"), "First");
  EXPECT_TRUE(body.at("created_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, ConcurrentCreatesForOneFolderMakeOneProject) {
  // The vector has its full size before the threads start. Each thread writes only its own element
  // and nothing is reallocated, so no lock is needed.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The captured references
    // stay valid since the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      auto reply = h.call("POST", "/api/projects",
                          R"({"name":"n)" + std::to_string(i) + R"(","folder_path":"/w/same"})");
      ids[i] = reply.json().at("id");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, DetailResolveAndUpdate) {
  const std::string id = create("App", "/w/app");

  auto detail = h.call("GET", "/api/projects/" + id);
  ASSERT_EQ(detail.status, 200u);
  // This copy is the reference for the comparisons after each update below.
  json project = detail.json();
  EXPECT_EQ(project.size(), 4u);
  EXPECT_EQ(project.at("folder_path"), "/w/app");
  EXPECT_EQ(h.call("GET", "/api/projects/nope").json(), json({{"error", "Project not found"}}));

  auto resolved = h.call("GET", "/api/projects/resolve?path=/w/app");
  ASSERT_EQ(resolved.status, 200u);
  EXPECT_EQ(resolved.json(), json({{"folder_path", "/w/app"}, {"id", id}, {"name", "App"}}));
  // In memory the folder text must match exactly: a trailing slash, a subfolder or other letter
  // case finds nothing.
  for (const char* path : {"/w/app/", "/w/app/src", "/W/app"}) {
    auto missing = h.call("GET", std::string("/api/projects/resolve?path=") + path);
    EXPECT_EQ(missing.status, 404u) << path;
    EXPECT_EQ(missing.json(), json({{"error", std::string("No project found for path: ") + path}}));
  }

  // Only the name is kept in memory; the answer carries a fresh stamp.
  auto ignored = h.call("PATCH", "/api/projects/" + id, R"({"description":"d","language":"x"})");
  ASSERT_EQ(ignored.status, 200u);
  EXPECT_EQ(ignored.json().at("id"), id);
  EXPECT_TRUE(ignored.json().at("updated_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(h.call("GET", "/api/projects/" + id).json(), project);

  ASSERT_EQ(h.call("PATCH", "/api/projects/" + id, R"({"name":"Renamed"})").status, 200u);
  // Changing only the name in the copy shows that id, folder and creation stamp survived the
  // rename.
  project["name"] = "Renamed";
  EXPECT_EQ(h.call("GET", "/api/projects/" + id).json(), project);

  auto unknown = h.call("PATCH", "/api/projects/nope", R"({"name":"x"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.json(), json({{"error", "Project not found"}}));
  // The update of an unknown id must not have created a project.
  EXPECT_EQ(h.call("GET", "/api/projects").json().at("total"), 1);
}

TEST_F(EphemeralProjects, DeleteRemovesTheProjectAndItsSessionsOnly) {
  const std::string gone = create("Gone", "/w/gone");
  const std::string kept = create("Kept", "/w/kept");
  add_session("g1", gone);
  add_session("g2", gone);
  add_session("k1", kept);

  auto first = h.call("DELETE", "/api/projects/" + gone);
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  // Repeating the delete shows that 204 is given only while the project exists.
  auto second = h.call("DELETE", "/api/projects/" + gone);
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(second.json(), json({{"error", "Project not found"}}));

  EXPECT_FALSE(h.ephemeral()->get_ephemeral_session("g1"));
  EXPECT_FALSE(h.ephemeral()->get_ephemeral_session("g2"));
  EXPECT_TRUE(h.ephemeral()->get_ephemeral_messages("g1").empty());
  EXPECT_TRUE(h.ephemeral()->get_ephemeral_session("k1"));
  EXPECT_EQ(h.ephemeral()->get_ephemeral_messages("k1").size(), 1u);
  EXPECT_EQ(h.call("GET", "/api/projects/resolve?path=/w/gone").status, 404u);
  EXPECT_EQ(h.call("GET", "/api/projects/resolve?path=/w/kept").status, 200u);
}

}  // namespace
}  // namespace ormelk::api
