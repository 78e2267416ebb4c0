/*
 * Feeds single lines to answer_line and compares the replies mostly as exact text, so member order
 * and error wording are pinned too. Tests that look only at the reply go through answer(), while
 * those that must show whether a tool was reached keep their own RecordingCaller and inspect its
 * list afterwards. The recorder forwards to the real dispatch with a null database, so the tool
 * names called here must be ones the dispatch does not know.
 */
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "mcp/tools.hpp"

namespace ormelk::mcp {
namespace {

struct Call {
  std::string name;
  nlohmann::json arguments;
};

// Records each tool call and answers with the real dispatch (unknown tools
// never reach the database).
struct RecordingCaller {
  std::vector<Call> calls;
  // The returned function holds a pointer to this recorder, so the recorder must outlive it and
  // stay where it is.
  ToolCaller caller() {
    return [this](const std::string& name, nlohmann::json arguments) {
      // Stores a copy first, because the next line moves the arguments away.
      calls.push_back({name, arguments});
      return call_mcp_tool(name, std::move(arguments), nullptr);
    };
  }
};

// Uses a fresh recorder for one line and drops it afterwards. The result is nullopt when the line
// gets no reply.
std::optional<std::string> answer(std::string_view line) {
  RecordingCaller calls;
  return answer_line(line, calls.caller());
}

TEST(McpProtocol, AnswersTheProtocolMethodsWithTheirFixedLines) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Version 1.0 is accepted, and an asked protocolVersion of 1999 is answered with 2024-11-05, but
  // PING is not ping. The id comes back with its own type, be it number, string, null or object;
  // an object's keys come back sorted, so b, a turns into a, b.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":"a-b","method":"initialized","params":null})",
       R"({"jsonrpc":"2.0","id":"a-b","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-4,"method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({"jsonrpc":"2.0","id":-4,"result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"ormelk","version":"0.3.0"}}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Unknown method: prompts/list"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,)"
       R"("message":"Unknown method: notifications/initialized"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Unknown method: PING"}})"},
      // The array form holds the members in declared order.
      {R"(["2.0", 3, "ping", null])", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"( {"method":"ping","jsonrpc":"2.0","id":{"b":1,"a":[true]},"extra":5} )",
       R"({"jsonrpc":"2.0","id":{"a":[true],"b":1},"result":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.line), c.expected) << c.line;
  }
}

TEST(McpProtocol, RefusesLinesThatAreNotRequestsWithIdNull) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The brackets balance, so this is well-formed JSON and can be refused for its depth alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Columns count from 1. A missing field is known only at the closing brace, column 24; the wrong
  // type is reported at the 5, column 34; the duplicate at the end of the second key, column 28. A
  // batch is not taken as one: its outer array is read as the array form of a request, which needs
  // 4 elements and here has 1.
  const std::vector<Case> cases = {
      {"hello", "Invalid JSON: expected value at line 1 column 1"},
      {R"({"id":1,"method":"ping"})", "Invalid JSON: missing field `jsonrpc` at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       "Invalid JSON: method: invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       "Invalid JSON: duplicate field `id` at line 1 column 28"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       "Invalid JSON: trailing characters at line 1 column 42"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       "Invalid JSON: invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 "
       "column 42"},
  };
  for (const Case& c : cases) {
    // dump() quotes and escapes the message. The rest is joined by hand because the reply puts id
    // before error, while a dumped json object would sort its keys.
    const std::string expected = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":)" +
                                 nlohmann::json(c.message).dump() + "}}";
    EXPECT_EQ(answer(c.line), expected) << c.line;
  }
  // Nesting beyond the limit and numbers no double holds are refusals too,
  // not faults of the loop.
  for (const std::string& params : {deep, std::string("[1e400]")}) {
    auto line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + params + "}";
    auto reply = answer(line);
    ASSERT_TRUE(reply);
    auto parsed = nlohmann::json::parse(*reply);
    EXPECT_EQ(parsed["error"]["code"], -32700);
    EXPECT_TRUE(parsed["id"].is_null());
  }
}

TEST(McpProtocol, NotificationsAndBlankLinesGetNoLine) {
  // A missing id makes a notification, unlike the explicit null id above, which is answered. The
  // tools/call without an id must not run its tool either. The last line holds two non-ASCII
  // spaces in UTF-8, which count as blank too.
  for (std::string_view line :
       {std::string_view(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
        std::string_view(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})"),
        std::string_view(""), std::string_view("   \t"),
        std::string_view("\xC2\xA0\xE3\x80\x80")}) {
    RecordingCaller calls;
    EXPECT_EQ(answer_line(line, calls.caller()), std::nullopt) << line;
    EXPECT_TRUE(calls.calls.empty());
  }
}

TEST(McpProtocol, ToolsCallChecksParamsAndHandsArgumentsOver) {
  struct Case {
    std::string params;  // the member text, empty for none
    std::string expected_tail;
  };
  // Absent and null params are the same case. An object without a string name, or an array, gets
  // one step further and fails at the name.
  const std::vector<Case> refused = {
      {"", R"("error":{"code":-32602,"message":"Missing params"}})"},
      {R"(,"params":null)", R"("error":{"code":-32602,"message":"Missing params"}})"},
      {R"(,"params":{})", R"("error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"(,"params":{"name":5})", R"("error":{"code":-32602,"message":"Missing tool name"}})"},
      {R"(,"params":["dovra_save_lifeboat"])",
       R"("error":{"code":-32602,"message":"Missing tool name"}})"},
  };
  for (const Case& c : refused) {
    RecordingCaller calls;
    // c.params brings its own leading comma, so the empty text leaves a well-formed request
    // without the member.
    auto line = R"({"jsonrpc":"2.0","id":5,"method":"tools/call")" + c.params + "}";
    EXPECT_EQ(answer_line(line, calls.caller()), R"({"jsonrpc":"2.0","id":5,)" + c.expected_tail)
        << line;
    EXPECT_TRUE(calls.calls.empty());
  }

  RecordingCaller calls;
  auto reply = answer_line(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"DOVRA_SAVE_LIFEBOAT"}})",
      calls.caller());
  // Names are matched with their case, so this one is unknown. That is reported inside a result
  // with isError, not as a JSON-RPC error like the refusals above.
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"text":)"
                   R"("Unknown tool: DOVRA_SAVE_LIFEBOAT","type":"text"}],"isError":true}})");
  answer_line(R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
              R"("params":{"name":"t","arguments":null}})",
              calls.caller());
  answer_line(R"({"jsonrpc":"2.0","id":8,"method":"tools/call",)"
              R"("params":{"name":"t","arguments":["/p"]}})",
              calls.caller());
  // Guards the indexing below, which would run past the end if a call were lost.
  ASSERT_EQ(calls.calls.size(), 3U);
  EXPECT_EQ(calls.calls[0].arguments, nlohmann::json::object());  // absent: an empty object
  // An explicit null is not replaced by the empty object, and an array is handed on unchanged: the
  // shape is left for the tool to judge.
  EXPECT_TRUE(calls.calls[1].arguments.is_null());
  EXPECT_EQ(calls.calls[2].arguments, nlohmann::json::array({"/p"}));
}

TEST(McpProtocol, ToolsListIsTheFixedCatalogue) {
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The dashes stand in ordinary literals because raw
  // ones do not process escapes. Inside the result, object keys are in alphabetical order.
  const std::string expected =
      R"j({"jsonrpc":"2.0","id":1,"result":{"tools":[)j"
      R"j({"description":"Search and browse project memories. Use with a query for )j"
      R"j(semantic+keyword search, or without a query to browse/filter by type and tags. )j"
      R"j(Returns decisions, facts, preferences, context, and tasks from past sessions.",)j"
      R"j("inputSchema":{"properties":{)j"
      R"j("limit":{"default":10,"description":"Maximum number of results","type":"integer"},)j"
      R"j("memory_types":{"description":"Filter by memory types (e.g., [\"decision\", )j"
      R"j(\"fact\"])","items":{"enum":["decision","fact","preference","context","task"],)j"
      R"j("type":"string"},"type":"array"},)j"
      R"j("project_path":{"description":"Project directory path (defaults to current working )j"
      R"j(directory)","type":"string"},)j"
      R"j("query":{"description":"Search query (optional )j"
      "\xE2\x80\x94"  // the em dash, raw UTF-8
      R"j( omit to browse/filter without keyword search)","type":"string"},)j"
      R"j("tags":{"description":"Filter by tags )j"
      "\xE2\x80\x94"  // the em dash, raw UTF-8
      R"j( memories must contain ALL specified tags (AND logic)","items":{"type":"string"},)j"
      R"j("type":"array"}},"type":"object"},"name":"dovra_search_memories"},)j"
      R"j({"description":"Get high-level project context including key decisions, facts, and )j"
      R"j(preferences.","inputSchema":{"properties":{"project_path":{"description":"Project )j"
      R"j(directory path","type":"string"}},"required":["project_path"],"type":"object"},)j"
      R"j("name":"dovra_get_project_context"},)j"
      R"j({"description":"Get memories from the most recent coding sessions.","inputSchema":)j"
      R"j({"properties":{"limit":{"default":10,"description":"Maximum number of memories",)j"
      R"j("type":"integer"},"project_path":{"description":"Project directory path",)j"
      R"j("type":"string"},"sessions":{"default":3,"description":"Number of recent sessions to )j"
      R"j(include","type":"integer"}},"required":["project_path"],"type":"object"},)j"
      R"j("name":"dovra_get_recent_memories"},)j"
      R"j({"description":"Get session context including current task state, recent decisions, )j"
      R"j(and relevant memories.","inputSchema":{"properties":{"project_path":{"description":)j"
      R"j("Project directory path (optional)","type":"string"},"session_id":{"description":)j"
      R"j("Claude Code session ID (from DOVRA_SESSION_ID env var)","type":"string"}},)j"
      R"j("required":["session_id"],"type":"object"},"name":"dovra_get_session_context"},)j"
      R"j({"description":"Emergency save of session state before context compaction.",)j"
      R"j("inputSchema":{"properties":{"session_id":{"description":"Claude Code session ID",)j"
      R"j("type":"string"},"summary":{"description":"Brief summary of current work state",)j"
      R"j("type":"string"}},"required":["session_id"],"type":"object"},)j"
      R"j("name":"dovra_save_lifeboat"}]}})j";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"x":1}})"), expected);
}

TEST(McpProtocol, OverlongLineAnswerIsAParseError) {
  // With a limit of 16 bytes the column is 17, the first byte that no longer fits.
  EXPECT_EQ(line_too_long_response(16),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
            R"("message":"Invalid JSON: line longer than 16 bytes at line 1 column 17"}})");
}

}  // namespace
}  // namespace ormelk::mcp
