// docs/openapi.yaml against the service: the router's own route table (built
// as the service builds it) lists exactly the document's operations, and the
// built service's answers, a success and a refusal for every operation, fit
// the document's schemas. The requests and the schema checks are in
// tests/support/openapi_check.py.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "api/routes/build_router.hpp"
#include "config/file.hpp"
#include "ephemeral/store.hpp"
#include "model/events.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/http_core_service.hpp"
#include "support/model_cache.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace openapi_document_e2e {

namespace fs = std::filesystem;
using ormelk::testing::FakeClaude;
using ormelk::testing::run_process;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;
using ormelk::testing::TempDir;

const std::string kPython = "/usr/bin/python3";
const std::string kScript = std::string(ORMELK_SOURCE_DIR) + "/tests/support/openapi_check.py";
const std::string kDocument = std::string(ORMELK_SOURCE_DIR) + "/docs/openapi.yaml";

// Every {method, path} the service's router serves, one "METHOD PATH" a line.
std::string registered_routes() {
  namespace api = ormelk::api;
  TempDir dir;
  ormelk::config::save_config(dir / "config.toml", ormelk::config::default_config());
  api::AppState state{dir / "config.toml",
                      std::nullopt,
                      ormelk::runtime::make_broadcast<ormelk::model::SharedAppEvent>(
                          ormelk::model::kEventChannelCapacity),
                      ormelk::runtime::make_broadcast<ormelk::model::SharedAiEvent>(
                          ormelk::model::kEventChannelCapacity),
                      ormelk::testing::test_ai_queue(),
                      ormelk::store::SessionStore::ephemeral(
                          std::make_shared<ormelk::ephemeral::EphemeralStore>(10, 10))};
  api::Router router = api::build_router(std::move(state), api::HostNames{"127.0.0.1", "host"});
  std::string lines;
  for (const auto& [method, path] : router.routes()) lines += method + " " + path + "\n";
  return lines;
}

TEST(OpenApiDocument, ListsEveryRegisteredRouteAndNothingElse) {
  TempDir dir;
  const std::string routes = registered_routes();
  ASSERT_FALSE(routes.empty());
  ormelk::testing::write_file(dir / "routes.txt", routes);
  auto checked =
      run_process({kPython, kScript, "routes", kDocument, (dir / "routes.txt").string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The check reads every schema key: a comma inside a flow mapping (which
// cuts a description and makes the rest a key of its own) is caught.
TEST(OpenApiDocument, AKeyOutsideTheSchemaVocabularyFailsTheCheck) {
  TempDir dir;
  const std::string routes = registered_routes();
  ormelk::testing::write_file(dir / "routes.txt", routes);
  std::string text = ormelk::testing::read_file(kDocument);
  const std::string quoted =
      R"(description: "The session's text; cut at 100,000 bytes for the written formats.")";
  const auto at = text.find(quoted);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, quoted.size(),
               "description: The session's text; cut at 100,000 bytes for the written formats.");
  ormelk::testing::write_file(dir / "stray.yaml", text);
  auto checked = run_process(
      {kPython, kScript, "routes", (dir / "stray.yaml").string(), (dir / "routes.txt").string()});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("'000 bytes for the written formats.' is no schema keyword"),
            std::string::npos)
      << checked.out;
}

TEST(OpenApiDocument, AnswersOfTheRunningServiceFitTheDocument) {
  // The fixture transcripts sit in the watched folder before the first
  // start, never stored. The AI provider is set with every feature off, so
  // nothing runs by itself; the check switches them on before the AI routes,
  // and the fake CLI answers every run.
  ServiceUnderTest service(ServiceConfig{
      "db",
      {},
      "[[watch]]\npath = \"~/.claude/projects\"\nparser = \"claude_code\"\nenabled = true\n\n"
      "[ai]\nprovider = \"claude_code\"\ntitle_generation = false\nmarker_detection = false\n"
      "memory_extraction = false\nskills_discovery = false\n"});
  const fs::path projects = service.home() / ".claude" / "projects";
  fs::create_directories(projects);
  fs::copy(fs::path(ORMELK_FIXTURES) / "transcripts", projects, fs::copy_options::recursive);
  FakeClaude fake(service.home() / ".local" / "bin");
  // The sentence model is never fetched: the backfill counts its memories as failed.
  ASSERT_TRUE(
      service.start({{"PATH", "/usr/bin:/bin"}, {"HF_ENDPOINT", ormelk::testing::dead_hub()}}))
      << service.log();
  // The watches are in place before the check touches the transcripts.
  ASSERT_TRUE(service.process().wait_for_stderr("File watcher started")) << service.log();

  auto checked = run_process({kPython, kScript, "answers", kDocument,
                              std::to_string(service.port()), service.home().string()},
                             {}, {}, std::chrono::seconds(90));
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << service.log();
}

}  // namespace openapi_document_e2e
