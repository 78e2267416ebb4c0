#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ormelk::testing {

// A child process with captured stdout and stderr (collected by background
// threads) and an optional text on stdin, which ends after the text unless
// `keep_stdin_open` (then close_stdin() ends it). The environment is this
// process's with `env` applied (an empty value removes the variable).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               std::optional<std::string> stdin_text = std::string(), bool keep_stdin_open = false);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child's standard input once the text is written.
  void close_stdin();
  void signal(int sig);
  // Waits for the exit; the exit status (128+N after signal N), or nullopt on
  // time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until stderr contains `text`; false on time-out or exit.
  bool wait_for_stderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;
  int pid() const { return pid_; }

  struct Output;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;  // the write end kept open, until close_stdin()
  std::optional<int> status_;
  Output* out_;
  Output* err_;
  std::thread out_thread_, err_thread_, in_thread_;
};

struct ProcessResult {
  int status = -1;
  std::string out, err;
};

// Runs to the end (killed after the time-out, status -1).
ProcessResult run_process(std::vector<std::string> argv,
                          std::map<std::string, std::string> env = {}, std::string stdin_text = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace ormelk::testing

namespace ormelk::testing {

// One plain HTTP/1.1 GET on 127.0.0.1 ("Connection: close"); the whole
// answer (status line, headers, body), or an empty string when nothing
// answers.
std::string http_get_raw(int port, const std::string& path);

// Polls `path` until something answers; false after the time-out.
bool wait_for_http(int port, const std::string& path = "/health",
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ormelk::testing
