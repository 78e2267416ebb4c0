/*
 * Runs the whole serving loop over real file descriptors: serve() writes the input to a file, lets
 * serve_mcp read it to the end, and returns what was written together with the failure text. Most
 * tests put a ping after a bad line, so that its pong proves the loop went on. The last test
 * drives the line reader alone, with a small limit that makes the cutting visible.
 */
#include "mcp/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/error.hpp"
#include "mcp/line_reader.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::mcp {
namespace {

using ormelk::testing::read_file;
using ormelk::testing::TempDir;
using ormelk::testing::write_file;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
constexpr const char* kHelloError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
    R"("message":"Invalid JSON: expected value at line 1 column 1"}})";

// Fills the parameter serve_mcp requires; the inputs in these tests make no tool call.
ToolCaller no_tools() {
  return [](const std::string& name, nlohmann::json) {
    return CallToolResult::error("Unknown tool: " + name);
  };
}

// Serves `input` from a file into an output file; the output and the
// failure text (empty when the loop ended normally).
struct Served {
  std::string out;
  std::string failure;
};

// With `out_path` the output goes there and Served::out stays empty; otherwise it goes to a file
// in the temporary folder and is read back.
Served serve(const std::string& input, const char* out_path = nullptr) {
  TempDir dir;
  write_file(dir / "in", input);
  int in = ::open((dir / "in").c_str(), O_RDONLY);
  std::string out_name = out_path ? out_path : (dir / "out").string();
  int out = ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Served served;
  try {
    serve_mcp(in, out, no_tools());
  } catch (const base::ServiceError& e) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Api);
    served.failure = e.detail();
  }
  ::close(in);
  ::close(out);
  // A given path is not read back: /dev/full, the one used here, would yield zero bytes without
  // end.
  if (!out_path) served.out = read_file(dir / "out");
  return served;
}

TEST(McpServer, AnswersEachRequestLineInOrder) {
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  struct Case {
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(kPing) + "\nhello\n" + notification + "\n",
       std::string(kPong) + "\n" + kHelloError + "\n"},
      // CRLF endings, blank lines and a last line without a line feed.
      {"\r\n  \n" + std::string(kPing) + "\r\n" + kPing, std::string(kPong) + "\n" + kPong + "\n"},
  };
  for (const Case& c : cases) {
    Served served = serve(c.input);
    EXPECT_EQ(served.failure, "");
    EXPECT_EQ(served.out, c.out) << c.input;
  }
}

// A line that is not valid UTF-8 is answered with a parse error naming
// where its first bad sequence starts, and the next line is read as usual.
TEST(McpServer, LineThatIsNotUtf8IsAnsweredAndReadingGoesOn) {
  const auto refusal = [](int column) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON: )"
           R"(line is not valid UTF-8 at line 1 column )" +
           std::to_string(column) + R"("}})";
  };
  // The column is the 1-based byte where the bad sequence starts, not where it breaks off. Inside
  // the request, 35 bytes precede the \xC3, which needs a continuation byte but is followed by a
  // parenthesis, hence 36. In the CRLF case the lead byte is the fifth byte and nothing completes
  // it.
  const struct {
    const char* name;
    std::string line;
    int column;
  } cases[] = {
      {"lone byte in a string", "\"\xFF\"", 2},
      {"inside a request",
       R"({"jsonrpc":"2.0","id":1,"method":"p)"
       "\xC3("
       R"("})",
       36},
      {"overlong form", "\xC0\xAF", 1},
      {"surrogate", "\"\xED\xA0\x80\"", 2},
      {"cut short before CRLF", "\"caf\xC3\r", 5},
      {"first byte", "\x80{}", 1},
  };
  for (const auto& c : cases) {
    Served served = serve(std::string(kPing) + "\n" + c.line + "\n" + kPing + "\n");
    EXPECT_EQ(served.failure, "") << c.name;
    EXPECT_EQ(served.out, std::string(kPong) + "\n" + refusal(c.column) + "\n" + kPong + "\n")
        << c.name;
  }
  // As the last line, without a line feed: answered, then the end.
  Served last = serve(std::string(kPing) + "\n\"\xFF");
  EXPECT_EQ(last.failure, "");
  EXPECT_EQ(last.out, std::string(kPong) + "\n" + refusal(2) + "\n");
}

TEST(McpServer, FailedWriteEndsTheLoop) {
  // Writes to this device fail with "no space left", which gives a repeatable write error; systems
  // without it skip the test.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Served served = serve(std::string(kPing) + "\n", "/dev/full");
  EXPECT_EQ(served.failure, "Failed to write: No space left on device");
}

TEST(McpServer, OverlongLineIsAnsweredAndSkipped) {
  // Four bytes of brackets and quotes put the line just over the limit. It is valid JSON, so its
  // length alone can cause the refusal.
  std::string big = "[\"" + std::string(kMaxLineBytes, 'x') + "\"]";
  Served served = serve(big + "\n" + kPing + "\n");
  EXPECT_EQ(served.failure, "");
  auto first = served.out.substr(0, served.out.find('\n'));
  EXPECT_EQ(nlohmann::json::parse(first)["error"]["code"], -32700);
  // Exactly one pong may follow the first reply, so the unread rest of the long line must not be
  // taken for further lines.
  EXPECT_EQ(served.out.substr(first.size() + 1), std::string(kPong) + "\n");
}

TEST(McpLineReader, SplitsAtLineFeedsAndCapsLines) {
  TempDir dir;
  write_file(dir / "in", "abc\r\n0123456789\nxy\r\r\nlast");
  int fd = ::open((dir / "in").c_str(), O_RDONLY);
  // With a limit of 8, the ten digits are too long. They are reported once, and the next call
  // already returns the line after them.
  LineReader reader(fd, 8);
  using S = LineReader::Status;
  auto a = reader.next();
  EXPECT_EQ(a.status, S::Line);
  EXPECT_EQ(a.line, "abc");
  EXPECT_EQ(reader.next().status, S::TooLong);
  auto c = reader.next();
  EXPECT_EQ(c.line, "xy\r");  // one carriage return only
  auto d = reader.next();
  EXPECT_EQ(d.status, S::Line);
  EXPECT_EQ(d.line, "last");
  EXPECT_EQ(reader.next().status, S::End);
  ::close(fd);
}

}  // namespace
}  // namespace ormelk::mcp
