// The project routes of the built service over HTTP, with the database and
// with the in-memory store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"

namespace {

using nlohmann::json;
using ormelk::testing::http_request;
using ormelk::testing::HttpReply;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;

const std::vector<std::string> kJsonHeaders = {"Content-Type: application/json"};

std::string create(std::uint16_t port, const std::string& name, const std::string& folder) {
  HttpReply reply = http_request(port, "POST", "/api/projects", kJsonHeaders,
                                 json({{"name", name}, {"folder_path", folder}}).dump());
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return json::parse(reply.body).value("id", "");
}

std::vector<std::string> listed_ids(std::uint16_t port) {
  HttpReply reply = http_request(port, "GET", "/api/projects");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const json body = json::parse(reply.body);
  std::vector<std::string> ids;
  for (const json& p : body.at("projects")) ids.push_back(p.at("id"));
  return ids;
}

TEST(ProjectRoutesE2e, DatabaseLifecycle) {
  ServiceUnderTest service(ServiceConfig{.storage = "db"});
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();

  const std::string app = create(port, "App", "/w/app");
  const std::string tool =
      create(port, "Tool", service.home().string() + "/.claude/projects/-x-tool");
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{tool, app}));

  HttpReply duplicate = http_request(port, "POST", "/api/projects", kJsonHeaders,
                                     R"({"name":"Again","folder_path":"/w/app"})");
  EXPECT_EQ(duplicate.status, 409u);
  EXPECT_EQ(duplicate.body, R"({"error":"Project already exists for path: /w/app"})");

  HttpReply detail = http_request(port, "GET", "/api/projects/" + app);
  ASSERT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(detail.body).at("auto_sync"), true);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/missing").body,
            R"({"error":"Project not found"})");

  for (const char* path : {"/w/app", "/w/app/", "/w/app/src/main.cpp", "/x/tool"}) {
    HttpReply resolved =
        http_request(port, "GET", std::string("/api/projects/resolve?path=") + path);
    ASSERT_EQ(resolved.status, 200u) << path;
    EXPECT_EQ(json::parse(resolved.body).at("id"), std::string(path) == "/x/tool" ? tool : app);
  }
  HttpReply unknown = http_request(port, "GET", "/api/projects/resolve?path=/elsewhere/");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"No project found for path: /elsewhere/"})");

  HttpReply touched = http_request(port, "PATCH", "/api/projects/" + app, kJsonHeaders, "{}");
  EXPECT_EQ(touched.status, 200u);
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{app, tool}));

  HttpReply analytics = http_request(port, "GET", "/api/projects/" + app + "/analytics");
  EXPECT_EQ(analytics.status, 200u);
  EXPECT_EQ(json::parse(analytics.body).at("stats").at("total_sessions"), 0);

  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + app).status, 204u);
  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + app).status, 404u);
  EXPECT_EQ(listed_ids(port), (std::vector<std::string>{tool}));
}

TEST(ProjectRoutesE2e, EphemeralForms) {
  ServiceUnderTest service;
  ASSERT_TRUE(service.start()) << service.log();
  const std::uint16_t port = service.port();

  const std::string id = create(port, "App", "/w/app");
  EXPECT_EQ(create(port, "Other name", "/w/app"), id);
  json listed = json::parse(http_request(port, "GET", "/api/projects").body);
  ASSERT_EQ(listed.at("total"), 1);
  EXPECT_EQ(listed.at("projects").at(0).size(), 4u);
  EXPECT_EQ(listed.at("projects").at(0).at("name"), "App");

  EXPECT_EQ(http_request(port, "GET", "/api/projects/resolve?path=/w/app/").status, 404u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/resolve?path=/w/app").status, 200u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/" + id + "/analytics").status, 200u);
  EXPECT_EQ(http_request(port, "DELETE", "/api/projects/" + id).status, 204u);
  EXPECT_EQ(http_request(port, "GET", "/api/projects/" + id).status, 404u);
}

}  // namespace
