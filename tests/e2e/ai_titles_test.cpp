// AI titles against the built service, with a fake `claude` in the
// temporary HOME: the status routes, the title route and its events, the
// automatic triggering of a watched transcript, the start-up recovery, and
// titles of in-memory sessions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fake_claude.hpp"
#include "support/http_core_client.hpp"
#include "support/http_core_service.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ormelk::testing::FakeClaude;
using ormelk::testing::http_request;
using ormelk::testing::HttpConnection;
using ormelk::testing::ServiceConfig;
using ormelk::testing::ServiceUnderTest;
using ormelk::testing::TempDir;

// Runs the built service with a scripted `claude` and watches it from outside, through its HTTP
// routes, its event stream, its log and the calls the fake recorded. A test writes a transcript
// into the watched folder, waits for a log line that proves a step is done, and then checks the
// title or the recorded runs. Those waits set the order of the steps, since parsing and AI jobs
// run in the background of another process. The settings here choose which AI features take part,
// and so which jobs may call the fake.
const std::string kAllOn =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = true\n"
    "memory_extraction = true\nskills_discovery = true\n";
// With the other features off, the runs of the fake can be counted as title runs.
const std::string kTitlesOnly =
    "[ai]\nprovider = \"claude_code\"\ntitle_generation = true\nmarker_detection = false\n"
    "memory_extraction = false\nskills_discovery = false\n";

// Ends with a newline, and the [ai] text starts with its own table header, so the two can simply
// be joined into one configuration.
std::string watch_table(const fs::path& root) {
  return "[[watch]]\npath = \"" + root.string() + "\"\nparser = \"claude_code\"\nenabled = true\n";
}

// `count` user messages, numbered from `first`.
std::string user_lines(int first, int count) {
  // The number in each text makes a message traceable in a prompt: user_lines(11, 49) writes "ask
  // 11" to "ask 59".
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += R"({"type":"user","message":{"content":"ask )" + std::to_string(i) +
           R"("},"timestamp":"2025-01-01T10:00:00.000Z"})"
           "\n";
  }
  return out;
}

// Appends in place, as the tool does; a rewrite could be seen as a shrink.
void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// Calls with two or fewer arguments are left out, so the counts in the tests concern the longer
// calls that carry a job.
std::vector<json> runs_of(const FakeClaude& fake) {
  std::vector<json> runs;
  for (auto& call : fake.calls()) {
    if (call["argv"].size() > 2) runs.push_back(call);
  }
  return runs;
}

// Steps on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Holds the folders that must outlive a service. They are members while the services are locals of
// the tests, so a service is gone before its transcripts are removed, and two services can follow
// each other on the same data.
class AiE2e : public ::testing::Test {
 protected:
  fs::path folder() const { return transcripts.path() / "-home-u-demo"; }
  fs::path transcript(const std::string& id) const { return folder() / (id + ".jsonl"); }
  // PATH is replaced with the system folders, which do not include the fake's folder, so the
  // service has to find the tool through its HOME. Waiting for "Watching" ensures that transcripts
  // written afterwards are seen as changes. A failed ASSERT here returns from this helper alone,
  // not from the calling test.
  void start(ServiceUnderTest& svc, std::map<std::string, std::string> env = {}) {
    env["PATH"] = "/usr/bin:/bin";
    ASSERT_TRUE(svc.start(env)) << svc.log();
    ASSERT_TRUE(svc.process().wait_for_stderr("Watching")) << svc.log();
  }
  // Gives the background jobs up to 60 seconds; the result must be asserted by the caller, with
  // the log as the message.
  bool log_shows(ServiceUnderTest& svc, const std::string& text) {
    return svc.process().wait_for_stderr(text, 60s);
  }

  TempDir transcripts;
  // Passed as DOVRA_DATA_DIR where a second service must find the sessions of the first.
  TempDir data;
};

TEST_F(AiE2e, StatusRoutesAndTheTitleRouteWithItsEvents) {
  // The service object comes first because the fake is installed inside its temporary HOME, before
  // the process is started.
  ServiceUnderTest svc(ServiceConfig{"db", {}, watch_table(transcripts.path()) + kTitlesOnly});
  FakeClaude fake(svc.home() / ".local/bin");
  // The blanks, the quotes and the newline around the reply must be gone from the title in the
  // event and in the session.
  fake.reply({{"stdout", "  \"Fix flaky login test\"\n"}});
  const std::string id = "7a1b2c3d-0000-4000-8000-000000000001";
  fs::create_directories(folder());
  // The key makes the requests below carry a bearer token, and it is looked for in the tool's
  // environment at the end.
  start(svc, {{"DOVRA_SERVER_API_KEY", "e2e-secret"}});
  ormelk::testing::write_file(transcript(id), user_lines(1, 20));
  const std::vector<std::string> auth = {"Authorization: Bearer e2e-secret"};
  // The session must be known to the service before the title route is asked for it.
  ASSERT_TRUE(log_shows(svc, "Parsed session " + id + ": 20 messages")) << svc.log();

  auto status = http_request(svc.port(), "GET", "/api/ai/cli/status", auth);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(json::parse(status.body), json({{"installed", true},
                                            {"path", fake.path().string()},
                                            {"provider", "claude_code"},
                                            {"version", "1.0.0 (fake)"}}));
  // 20 messages are too few for AI work.
  EXPECT_EQ(http_request(svc.port(), "GET", "/api/ai/pending-sessions", auth).body,
            R"({"sessions":[]})");

  HttpConnection events(svc.port());
  events.send_request("GET", "/api/events", auth);
  // The first heartbeat shows that the stream is open. Posting earlier could let the start event
  // pass before anyone listens.
  ASSERT_TRUE(events.read_until("event: heartbeat"));
  // The route works at 20 messages, where the pending list above is still empty. It answers 202 at
  // once, and the title itself arrives over the event stream.
  auto posted = http_request(svc.port(), "POST", "/api/ai/sessions/" + id + "/title", auth);
  EXPECT_EQ(posted.status, 202u);
  EXPECT_EQ(posted.body, R"({"message":"Title generation started. Listen to SSE for )"
                         R"(progress.","session_id":")" +
                             id + R"(","status":"started"})");
  ASSERT_TRUE(
      events.read_until("event: ai:title:complete\ndata: {\"type\":\"ai_title_complete\","
                        "\"session_id\":\"" +
                        id + "\",\"title\":\"Fix flaky login test\"}"))
      << events.received();
  const std::string& seen = events.received();
  // If the start event were missing, find would give npos, the largest value, and the comparison
  // would fail as well.
  EXPECT_LT(seen.find("event: ai:title:start"), seen.find("event: ai:title:complete"));

  auto session = json::parse(http_request(svc.port(), "GET", "/api/sessions/" + id, auth).body);
  EXPECT_EQ(session["title"], "Fix flaky login test");

  auto runs = runs_of(fake);
  ASSERT_EQ(runs.size(), 1u);
  // The tool's process must not inherit the service's key, nor any descriptor beyond the three
  // standard ones, and it works in a folder directly below /tmp.
  EXPECT_EQ(ormelk::testing::recorded_env(runs[0], "DOVRA_SERVER_API_KEY"), std::nullopt);
  EXPECT_EQ(runs[0]["fds"], json({0, 1, 2}));
  EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()).parent_path(), "/tmp");
  EXPECT_NE(fake.input_of(runs[0]).find("Session conversation:\nuser: ask 1\n\nuser: ask 2"),
            std::string::npos);
}

// A watched transcript of 30 messages starts the title job and passes the
// memory and skill gate; another one shows the gate at 10 and then only at
// 60, not at 59.
TEST_F(AiE2e, AutomaticTriggeringAfterParses) {
  ServiceUnderTest svc(ServiceConfig{"db", {}, watch_table(transcripts.path()) + kAllOn});
  FakeClaude fake(svc.home() / ".local/bin");
  // One reply serves every job. It is a valid title but neither memories nor skills, so the parse
  // failures awaited below prove that those two jobs reached the tool.
  fake.reply({{"stdout", "Thirty questions answered"}});
  fs::create_directories(folder());
  start(svc);

  const std::string a = "aaaa0001-0000-4000-8000-000000000001";
  ormelk::testing::write_file(transcript(a), user_lines(1, 30));
  ASSERT_TRUE(log_shows(svc, "Auto-trigger: title generated for aaaa0001")) << svc.log();
  // The memory job ran too: the fake's title text is no memory reply.
  ASSERT_TRUE(log_shows(svc,
                        "Auto-trigger: memory extraction failed for aaaa0001: Failed to parse "
                        "memories: Failed to parse memories JSON"))
      << svc.log();
  // And the skill job: a reply without an array is no skills reply either.
  ASSERT_TRUE(log_shows(svc,
                        "Auto-trigger: skill extraction failed for aaaa0001: Failed to parse "
                        "skills: Failed to parse skills JSON: no JSON array in the reply"))
      << svc.log();
  auto session = json::parse(http_request(svc.port(), "GET", "/api/sessions/" + a).body);
  EXPECT_EQ(session["title"], "Thirty questions answered");

  const std::string b = "bbbb0002-0000-4000-8000-000000000002";
  // Ten messages start both jobs, which then refuse because extraction needs 25. The refusal in
  // the log is the visible sign that the gate opened at 10.
  ormelk::testing::write_file(transcript(b), user_lines(1, 10));
  // Both jobs read the count when they run, not when they are started: each
  // is awaited before the file grows.
  for (const char* feature : {"memory", "skill"}) {
    ASSERT_TRUE(log_shows(svc, std::string(feature) + " extraction failed for bbbb0002: Not "
                                                      "enough messages for extraction (10 < 25)"))
        << svc.log();
  }
  // 10 + 49 = 59 messages. The total is awaited before the last line is appended, so that 59 and
  // 60 are parsed separately.
  append(transcript(b), user_lines(11, 49));
  ASSERT_TRUE(log_shows(svc, "(total: 59)")) << svc.log();
  append(transcript(b), user_lines(60, 1));
  ASSERT_TRUE(log_shows(svc,
                        "Auto-trigger: skill extraction failed for bbbb0002: Failed to parse "
                        "skills"))
      << svc.log();
  // No skill run of b at 59 messages: the one that saw message 59 saw 60.
  std::vector<std::string> skill_prompts;
  for (const auto& call : fake.calls()) {
    std::string input = fake.input_of(call);
    // The opening words pick out the skill prompts, and "ask 59" limits them to the second
    // session, as the first one ends at 30.
    if (input.starts_with("Analyze this coding session") &&
        input.find("ask 59") != std::string::npos) {
      skill_prompts.push_back(std::move(input));
    }
  }
  ASSERT_EQ(skill_prompts.size(), 1u);
  // A run started at 59 would have ended with "ask 59" and made a second prompt; the single one
  // ends with message 60.
  EXPECT_TRUE(skill_prompts[0].ends_with(": ask 60"));
}

// Sessions stored while AI was off get their titles at the next start; the
// recovery waits for permits beside the running server.
TEST_F(AiE2e, StartUpRecoveryRunsWhileHealthAnswers) {
  fs::create_directories(folder());
  const std::vector<std::string> ids = {
      "c0000001-0000-4000-8000-000000000001", "c0000002-0000-4000-8000-000000000002",
      "c0000003-0000-4000-8000-000000000003", "c0000004-0000-4000-8000-000000000004"};
  {
    // Has no [ai] table, so the sessions are stored without titles.
    ServiceUnderTest first(ServiceConfig{"db", {}, watch_table(transcripts.path())});
    start(first, {{"DOVRA_DATA_DIR", data.path().string()}});
    for (const auto& id : ids) ormelk::testing::write_file(transcript(id), user_lines(1, 30));
    for (const auto& id : ids) ASSERT_TRUE(log_shows(first, "Stored session " + id)) << first.log();
    // The first service must have ended before the second one opens the same data folder.
    ASSERT_EQ(first.interrupt(), 0);
  }

  ServiceUnderTest svc(ServiceConfig{"db", {}, watch_table(transcripts.path()) + kTitlesOnly});
  FakeClaude fake(svc.home() / ".local/bin");
  // Each run blocks until the file "go" exists, which keeps the permits taken for as long as the
  // test needs.
  fake.reply({{"wait_for", (svc.home() / "go").string()}, {"stdout", "Recovered title"}});
  start(svc, {{"DOVRA_DATA_DIR", data.path().string()}});
  ASSERT_TRUE(log_shows(svc, "AI recovery: found 4 session(s) needing AI processing")) << svc.log();
  // Three title jobs hold the three permits; the fourth call waits.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Polls the recorded calls, since a run that is blocked has not yet produced a title line to
  // wait for.
  while (runs_of(fake).size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(runs_of(fake).size(), 3u) << svc.log();
  auto health = http_request(svc.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200u);
  // Still three after the health request: the fourth session is waiting while the server answers.
  // No title can be finished yet, because "go" has not been written.
  EXPECT_EQ(runs_of(fake).size(), 3u);
  EXPECT_EQ(svc.log().find("Auto-trigger: title generated"), std::string::npos);

  // Releases the blocked runs. As they finish, their permits become free for the fourth session.
  ormelk::testing::write_file(svc.home() / "go", "");
  for (const auto& id : ids) {
    EXPECT_TRUE(log_shows(svc, "Auto-trigger: title generated for " + id.substr(0, 8)))
        << svc.log();
    EXPECT_NE(svc.log().find("AI recovery: triggering title for " + id.substr(0, 8)),
              std::string::npos);
  }
}

// A shutdown while the tool runs stops it and what it started, even what
// ignores SIGTERM, before the service ends.
TEST_F(AiE2e, ShutdownStopsTheToolAndWhatItStarted) {
  ServiceUnderTest svc(ServiceConfig{"db", {}, watch_table(transcripts.path()) + kTitlesOnly});
  FakeClaude fake(svc.home() / ".local/bin");
  const fs::path sleeper = svc.home() / "sleeper";
  // The tool starts a child that ignores SIGTERM and then waits for a file that is never written,
  // so neither ends by itself during the test.
  fake.reply({{"fork_sleeper", sleeper.string()},
              {"sleeper_ignores_term", true},
              {"wait_for", (svc.home() / "never").string()}});
  fs::create_directories(folder());
  start(svc);
  ormelk::testing::write_file(transcript("dddd0001-0000-4000-8000-000000000001"),
                              user_lines(1, 30));
  // Up to 600 waits of 50 ms, about 30 seconds, for the child's file, from which its process id is
  // read below.
  for (int i = 0; i < 600 && !fs::exists(sleeper); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(sleeper)) << svc.log();
  auto runs = runs_of(fake);
  ASSERT_EQ(runs.size(), 1u);
  const int tool = runs[0]["pid"].get<int>();
  const int started = std::stoi(ormelk::testing::read_file(sleeper));
  // Both must be seen running first; otherwise finding them stopped later would say nothing about
  // the shutdown.
  ASSERT_TRUE(ormelk::testing::process_running(tool));
  ASSERT_TRUE(ormelk::testing::process_running(started));

  EXPECT_EQ(svc.interrupt(), 0) << svc.log();
  EXPECT_TRUE(ormelk::testing::wait_until_stopped(tool)) << svc.log();
  EXPECT_TRUE(ormelk::testing::wait_until_stopped(started)) << svc.log();
}

// What a title run left behind when it answered (a plain child, a helper in
// a session of its own, a daemon whose parent ended at once) is stopped by
// the run's reaper without waiting for the shutdown.
TEST_F(AiE2e, EveryHelperARunLeftIsStoppedOnceItAnswered) {
  ServiceUnderTest svc(ServiceConfig{"db", {}, watch_table(transcripts.path()) + kTitlesOnly});
  FakeClaude fake(svc.home() / ".local/bin");
  const fs::path helpers = svc.home() / "helpers";
  fs::create_directories(helpers);
  json where;
  // Each kind of helper gets a file of its own, from which its process id is read once the title
  // is there.
  for (const char* kind : {"stay", "setsid", "daemon"}) where[kind] = (helpers / kind).string();
  fake.script({{"replies", json::array({{{"stdout", "\"Helpers left\""}, {"helpers", where}}})}});
  fs::create_directories(folder());
  start(svc);
  ormelk::testing::write_file(transcript("eeee0001-0000-4000-8000-000000000001"),
                              user_lines(1, 30));
  ASSERT_TRUE(log_shows(svc, "Auto-trigger: title generated for eeee0001")) << svc.log();
  for (const char* kind : {"stay", "setsid", "daemon"}) {
    const int pid = std::stoi(ormelk::testing::read_file(helpers / kind));
    // Checked before the interrupt below, so the shutdown cannot be what stopped the helpers.
    EXPECT_TRUE(ormelk::testing::wait_until_stopped(pid, 30)) << kind;
  }
  EXPECT_EQ(svc.interrupt(), 0) << svc.log();
}

TEST_F(AiE2e, InMemorySessionGetsOneTitleFrom49Messages) {
  ServiceUnderTest svc(ServiceConfig{"ephemeral", {}, watch_table(transcripts.path()) + kAllOn});
  FakeClaude fake(svc.home() / ".local/bin");
  fake.reply({{"stdout", "\"Forty-nine asks\""}});
  fs::create_directories(folder());
  start(svc);
  const std::string id = "e0000001-0000-4000-8000-000000000001";
  // One message short of 49; waiting for this parse makes the next line arrive as a change of its
  // own.
  ormelk::testing::write_file(transcript(id), user_lines(1, 48));
  ASSERT_TRUE(log_shows(svc, "Parsed session " + id + ": 48 messages")) << svc.log();
  append(transcript(id), user_lines(49, 1));
  ASSERT_TRUE(log_shows(svc, "Ephemeral title generated for e0000001")) << svc.log();
  EXPECT_EQ(json::parse(http_request(svc.port(), "GET", "/api/sessions/" + id).body)["title"],
            "Forty-nine asks");

  append(transcript(id), user_lines(50, 5));
  ASSERT_TRUE(log_shows(svc, "(total: 54)")) << svc.log();
  // Goes on past the title to 54 and then 55 messages, in separate parses, to give a second
  // trigger the chance to show.
  append(transcript(id), user_lines(55, 1));
  ASSERT_TRUE(log_shows(svc, "(total: 55)")) << svc.log();
  EXPECT_EQ(occurrences(svc.log(), "Ephemeral title: triggering for e0000001"), 1u);
  // One run in total although every feature is switched on: the session in memory got its title
  // and no memory or skill run.
  EXPECT_EQ(runs_of(fake).size(), 1u);
}

}  // namespace
