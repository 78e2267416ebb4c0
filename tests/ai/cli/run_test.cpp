/*
 * Runs the command-line AI tool through run_ai_cli and run_ai_cli_json against a fake program that
 * records how it was started and replies as told. The first tests compare those records and the
 * answer or error text made from output, exit status and signal. The later ones deal with process
 * lifetime: a timed-out tool must be reaped before the call returns, its permit must not be freed
 * earlier, and helpers it started must not survive. A reply has to be set before the run that
 * should give it, and the fake's records add up over the runs of one test.
 */
#include "ai/cli/run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "ai/cli/call.hpp"
#include "ai/queue.hpp"

#include "config/env_guard.hpp"
#include "runtime/runtime.hpp"
#include "support/child_groups.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClaude;
using testing::TempDir;

AiCliStatus status_of(const fs::path& path) { return AiCliStatus{path, "1.0.0", true}; }

// The registry of a test's runs (one per process starts children).
std::shared_ptr<platform::ChildGroups> children() { return ormelk::testing::test_child_groups(); }

// Each call has a runtime of its own and blocks until the run is over. The limit is in
// milliseconds here, while run_json takes whole seconds.
AiText run_text(const AiCliStatus& status, std::string prompt,
                std::chrono::milliseconds limit = 60s) {
  runtime::Runtime rt(2);
  return rt.block_on(run_ai_cli(children(), status, std::move(prompt), limit));
}

AiText run_json(const AiCliStatus& status, std::string prompt, std::uint64_t seconds = 60) {
  runtime::Runtime rt(2);
  return rt.block_on(run_ai_cli_json(children(), status, std::move(prompt), seconds));
}

// The prefix keeps an answer apart from an error with the same words, so one string comparison
// checks both the kind and the text.
std::string describe(const AiText& t) {
  return t.ok() ? "answer: " + t.text : "error: " + *t.error;
}

class CliRun : public ::testing::Test {
 protected:
  TempDir home;
  // Initialized from `home`, so it has to be declared after it.
  FakeClaude fake{home.path() / ".local/bin"};
};

TEST_F(CliRun, ArgumentsInputFolderEnvironmentAndDescriptors) {
  config::testing::EnvGuard env;
  // This variable must be withheld from the tool, while the next one shows that the rest of the
  // environment is still passed on.
  env.set("DOVRA_SERVER_API_KEY", "secret-key");
  env.set("ORMELK_TEST_INHERITED", "yes");
  // 500 KiB is far more than a Linux pipe holds by default (64 KiB), so the prompt arrives whole
  // only if writing continues while the tool reads. The distinct start and end would reveal a cut
  // at either side, and the non-ASCII letter a change of encoding.
  std::string prompt(500 * 1024, 'x');
  prompt.replace(0, 12, "Title me: ü\n");
  prompt += "the end";

  fake.reply({{"stdout", "Text answer"}});
  AiText text = run_text(status_of(fake.path()), prompt);
  fake.reply({{"stdout", R"({"type":"result","result":"Json answer"})"}});
  AiText js = run_json(status_of(fake.path()), prompt);
  EXPECT_EQ(describe(text), "answer: Text answer");
  EXPECT_EQ(describe(js), "answer: Json answer");

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string p = fake.path().string();
  // The whole argument list is compared, order included. JSON mode differs in the output format
  // and in the additional --mcp-config with an empty server list.
  EXPECT_EQ(calls[0]["argv"], json({p, "-p", "--output-format", "text", "--model", "sonnet",
                                    "--strict-mcp-config", "--disable-slash-commands", "--print"}));
  EXPECT_EQ(calls[1]["argv"],
            json({p, "-p", "--output-format", "json", "--model", "sonnet", "--strict-mcp-config",
                  "--mcp-config", R"({"mcpServers":{}})", "--disable-slash-commands", "--print"}));
  for (const auto& call : calls) {
    EXPECT_EQ(fake.input_of(call), prompt);
    fs::path cwd = call["cwd"].get<std::string>();
    // Each run gets a folder directly below /tmp that only its owner can enter, not the working
    // directory of the test.
    EXPECT_EQ(cwd.parent_path(), "/tmp");
    EXPECT_EQ(cwd.filename().string().rfind("ormelk-", 0), 0u);
    EXPECT_EQ(fs::status(cwd).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(testing::recorded_env(call, "DOVRA_SERVER_API_KEY"), std::nullopt);
    EXPECT_EQ(testing::recorded_env(call, "ORMELK_TEST_INHERITED"), "yes");
    // Only the three standard descriptors may be open in the tool; any other number would be one
    // inherited from this process.
    EXPECT_EQ(call["fds"], json({0, 1, 2}));
  }
}

// Text mode trims the output and accepts an empty answer. On failure a non-blank stderr is quoted
// and stdout is ignored; with a silent stderr the exit status or signal stands alone. The invalid
// byte ff comes out as EF BF BD, the UTF-8 form of the replacement character.
TEST_F(CliRun, TextModeAnswersAndErrors) {
  struct Case {
    const char* name;
    json reply;
    std::string expected;
  } cases[] = {
      {"trimmed answer", {{"stdout", " \n Add retry logic \t\n"}}, "answer: Add retry logic"},
      {"only white space", {{"stdout", " \n\t "}}, "answer: "},
      {"invalid UTF-8", {{"stdout", "ok"}, {"stdout_hex", "ff"}}, "answer: ok\xEF\xBF\xBD"},
      {"exit 1, silent", {{"exit", 1}}, "error: CLI failed: exit status 1"},
      {"killed, silent", {{"signal", SIGKILL}}, "error: CLI failed: killed by signal 9 (SIGKILL)"},
      {"killed after a complaint",
       {{"signal", SIGTERM}, {"stderr", "going down\n"}},
       "error: CLI failed: killed by signal 15 (SIGTERM): going down"},
      {"complaint on stdout",
       {{"exit", 1}, {"stdout", "on stdout"}, {"stderr", "  on stderr \n"}},
       "error: CLI failed: on stderr"},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    EXPECT_EQ(describe(run_text(status_of(fake.path()), "prompt")), c.expected) << c.name;
  }
}

// An object of type "result" whose result is a string is unwrapped, with its padding kept. The
// other shapes here, such as a number, null or text after the object, fall back to the trimmed
// output as a whole. Unlike in text mode, blank output is an error, and a failed run quotes stdout
// and ignores stderr.
TEST_F(CliRun, JsonModeAnswersAndErrors) {
  struct Case {
    const char* name;
    json reply;
    std::string expected;
  } cases[] = {
      {"result kept untrimmed",
       {{"stdout", " {\"type\":\"result\",\"result\":\"  padded  \"}\n"}},
       "answer:   padded  "},
      {"other type",
       {{"stdout", R"({"type":"other","result":"x"})"}},
       R"(answer: {"type":"other","result":"x"})"},
      {"number result",
       {{"stdout", R"({"type":"result","result":3})"}},
       R"(answer: {"type":"result","result":3})"},
      {"null result",
       {{"stdout", R"({"type":"result","result":null})"}},
       R"(answer: {"type":"result","result":null})"},
      {"not JSON", {{"stdout", "  plain words \n"}}, "answer: plain words"},
      {"array", {{"stdout", R"(["result"])"}}, R"(answer: ["result"])"},
      {"trailing text",
       {{"stdout", R"({"type":"result","result":"a"} more)"}},
       R"(answer: {"type":"result","result":"a"} more)"},
      {"exit 2 with error object",
       {{"exit", 2}, {"stdout", R"({"type":"error","message":"bad"})"}, {"stderr", "ignored"}},
       R"(error: CLI failed: {"type":"error","message":"bad"})"},
      {"empty output", {{"stdout", " \n"}}, "error: CLI returned empty response"},
      {"exit 3, silent", {{"exit", 3}, {"stderr", "ignored"}}, "error: CLI failed: exit status 3"},
      {"killed", {{"signal", SIGKILL}}, "error: CLI failed: killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply);
    EXPECT_EQ(describe(run_json(status_of(fake.path()), "prompt")), c.expected) << c.name;
  }
}

TEST_F(CliRun, NoPathOrNoProgram) {
  // Without a path the call ends before anything is started. A path to a missing program, tested
  // below, gets as far as the system's own error message.
  AiCliStatus no_path{std::nullopt, "1.0.0", true};
  EXPECT_EQ(describe(run_text(no_path, "p")), "error: CLI path not available");
  EXPECT_EQ(describe(run_json(no_path, "p")), "error: CLI path not available");
  EXPECT_TRUE(fake.calls().empty());

  AiCliStatus missing = status_of(home / "nothing-here");
  EXPECT_EQ(describe(run_text(missing, "p")),
            "error: Failed to execute CLI: No such file or directory");
  EXPECT_EQ(describe(run_json(missing, "p")),
            "error: Failed to execute CLI: No such file or directory");
}

// The limit is reported in whole seconds (4.5 s reads 4); a tool past it is
// stopped and reaped before the call returns, in both modes. The limit leaves
// a loaded machine time to start the stand-in, which records its call first.
TEST_F(CliRun, TimeOutStopsTheToolBeforeReturning) {
  // The awaited file is never created, so the tool cannot answer and only the time limit ends the
  // run.
  fake.reply({{"wait_for", (home / "never").string()}, {"stdout", "too late"}});
  const struct {
    const char* name;
    // Wrapped in functions because the two modes take their limits in different units; 4500 ms and
    // 4 s must give the same message.
    std::function<AiText()> call;
  } cases[] = {
      {"text", [&] { return run_text(status_of(fake.path()), "p", 4500ms); }},
      {"json", [&] { return run_json(status_of(fake.path()), "p", 4); }},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.call()), "error: CLI timed out after 4 seconds");
    // The record of the first mode's run is still there in the second, so the expected number
    // grows with each case.
    auto calls = testing::wait_for_calls(fake, ++runs);
    ASSERT_EQ(calls.size(), runs);
    const int pid = calls.back()["pid"];
    // A process that has ended but was not reaped still has its /proc entry, so a missing entry
    // proves both.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  }
}

// A job's AI task permit goes back only once its timed-out tool is gone: the
// job waiting for the one permit finds no tool process left.
TEST_F(CliRun, PermitOfATimedOutRunIsFreedOnlyOnceTheToolIsGone) {
  fake.reply({{"wait_for", (home / "never").string()}, {"stdout", "too late"}});
  // With a single permit the second job cannot go on until the first has given its permit back.
  AiTaskQueue queue(children(), 1);
  AiCall call = cli_ai_call(queue.children, status_of(fake.path()));
  struct Seen {
    std::string reply;
    std::vector<int> running_at_second_permit;
    std::size_t free_at_end = 0;
  };
  auto seen = std::make_shared<Seen>();
  // The jobs receive what they need as parameters, because a coroutine copies its parameters into
  // its frame, whereas captures would remain in the lambda object.
  auto first = [](AiTaskQueue q, AiCall ai,
                  std::shared_ptr<Seen> s) -> boost::asio::awaitable<void> {
    // Held until this coroutine ends, so it covers the whole run including the wait for the
    // timed-out tool.
    AiTaskPermit permit = co_await acquire_ai_permit(q);
    AiRequest request{"p", AiReplyMode::Json, 4};
    auto task = ai(std::move(request));
    auto reply = co_await std::move(task);
    s->reply = reply.ok() ? reply.value() : reply.error();
  };
  auto second = [](AiTaskQueue q, const FakeClaude* f,
                   std::shared_ptr<Seen> s) -> boost::asio::awaitable<void> {
    // Asks for the permit only once the first job's tool runs.
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    // A recorded call shows that the first job already holds the permit. Asking sooner could let
    // this job take it first, and the test would prove nothing.
    while (f->calls().empty()) {
      poll.expires_after(20ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    {
      AiTaskPermit permit = co_await acquire_ai_permit(q);
      // Looks right after the permit was granted: a process still listed here means it was freed
      // too early.
      for (const auto& record : f->calls()) {
        const int pid = record["pid"];
        if (fs::exists("/proc/" + std::to_string(pid))) s->running_at_second_permit.push_back(pid);
      }
    }
    // Read after the inner block has returned this job's permit; with the first one back as well,
    // the count is 1 again.
    s->free_at_end = q.semaphore.available();
  };
  // One I/O thread: the two jobs joined with && share their cancellation
  // state, which is not safe to complete from two threads at once.
  runtime::Runtime rt(1);
  auto both = [](boost::asio::awaitable<void> a,
                 boost::asio::awaitable<void> b) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Completes when both jobs have ended, so `seen` is fully written before it is checked.
    auto together = std::move(a) && std::move(b);
    co_await std::move(together);
  };
  auto jobs = both(first(queue, call, seen), second(queue, &fake, seen));
  rt.block_on(std::move(jobs));
  EXPECT_EQ(seen->reply, "CLI timed out after 4 seconds");
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(seen->running_at_second_permit, std::vector<int>{});
  EXPECT_EQ(seen->free_at_end, 1u);
}

// The pid a helper of the fake wrote to `file`, once it is there.
int helper_pid(const fs::path& file) {
  // Waits up to 1000 times 10 ms, about ten seconds, for the helper to start and write its file.
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return std::stoi(testing::read_file(file));
}

// Nothing the tool starts outlives its run's time-out, nor the end of a run
// that answered: a plain child, a helper in a session of its own, a daemon
// whose parent ended at once, even ignoring SIGTERM. Each is gone once the
// call returns or soon after the tool answered, and nothing is left a
// zombie.
TEST_F(CliRun, NothingTheToolStartedOutlivesATimeOutOrItsAnswer) {
  AiTaskQueue queue(ormelk::testing::fresh_child_groups());
  // Every run has its own folder for the pid files, so the second cannot pick up pids left by the
  // first.
  auto helpers_in = [&](const std::string& name) {
    fs::create_directories(home / name);
    return json{{"stay", (home / name / "stay").string()},
                {"setsid", (home / name / "setsid").string()},
                {"daemon", (home / name / "daemon").string()}};
  };
  auto pids_in = [&](const std::string& name) {
    std::vector<int> pids;
    for (const char* kind : {"stay", "setsid", "daemon"}) {
      pids.push_back(helper_pid(home / name / kind));
    }
    return pids;
  };
  runtime::Runtime rt(2);

  // The delay of two minutes is far beyond the limit of 2 s, so this run ends by time-out.
  fake.reply({{"helpers", helpers_in("timed-out")}, {"delay_ms", 120000}});
  AiText timed_out = rt.block_on(run_ai_cli(queue.children, status_of(fake.path()), "p", 2s));
  EXPECT_EQ(describe(timed_out), "error: CLI timed out after 2 seconds");
  // Checked without any waiting: after a time-out the helpers have to be gone by the time the call
  // returns.
  for (int pid : pids_in("timed-out")) {
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
  }
  EXPECT_EQ(queue.children->size(), 0u);

  // The tool holds its answer back until the file "go" exists, which leaves time to find the
  // helpers while they are alive. They ignore SIGTERM, so a polite request alone does not end
  // them.
  fake.reply({{"helpers", helpers_in("ended")},
              {"helpers_ignore_term", true},
              {"wait_for", (home / "go").string()},
              {"stdout", "Done"}});
  // Runs on the runtime's threads while this thread collects the pids and then releases the tool.
  auto answering = boost::asio::co_spawn(
      rt.executor(), run_ai_cli(queue.children, status_of(fake.path()), "p", 60s),
      boost::asio::use_future);
  std::vector<int> pidfds;
  for (int pid : pids_in("ended")) {
    // A pidfd stays tied to this one process even if its number is reused later, and it becomes
    // readable when the process ends.
    pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    EXPECT_GE(pidfds.back(), 0) << pid;
  }
  testing::write_file(home / "go", "");
  EXPECT_EQ(describe(answering.get()), "answer: Done");
  for (int fd : pidfds) {
    pollfd p{fd, POLLIN, 0};
    // Here the helpers may end shortly after the answer, so each gets up to 30 s; poll returns 0
    // if it is still running then.
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "a helper outlived its run";
    ::close(fd);
  }
  // Lets the clean-up of the second run finish before the registry is expected to be empty.
  rt.block_on(queue.children->finish_stop(platform::kChildStopGrace));
  EXPECT_EQ(queue.children->size(), 0u);
}

}  // namespace
}  // namespace ormelk::ai
