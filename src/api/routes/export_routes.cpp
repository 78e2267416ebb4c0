/*
 * Serves the export routes, turning a checked JSON body into an export, mostly by way of the AI
 * tool. A body is read against its record spec and its format name parsed before take_ai looks for
 * the tool and asks for a permit, so a malformed request costs neither. Generate hands the tool,
 * the permit and the event sink to a background job and replies without the result, while chunk
 * and merge run the tool inside the handler and reply with what it made. A refusal at any step is
 * an HttpResponse that the handler returns early.
 */
#include "api/routes/export_routes.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "ai/cli/call.hpp"
#include "ai/exports/jobs.hpp"
#include "ai/exports/task.hpp"
#include "ai/job_events.hpp"
#include "api/routes/ai_route_common.hpp"
#include "api/routes/request_readers.hpp"
#include "base/log.hpp"

namespace ormelk::api {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "ormelk::api::export_routes";
constexpr std::string_view kStartedMessage =
    "Export generation started. Listen to SSE for results.";

// In the three request records, the fields marked true are read further down without a presence
// check, so the flag may change only together with the code that reads the field.
constexpr FieldSpec kGenerateFields[] = {
    {"session_id", kText, true},
    {"format", kText, true},
    {"raw_content", kText, true},
};
constexpr RecordSpec kGenerateExportRequest{"struct GenerateExportRequest", kGenerateFields};

constexpr FieldSpec kChunkFields[] = {
    {"format", kText, true},
    {"chunk_content", kText, true},
    {"chunk_index", kU64, true},
    {"total_chunks", kU64, true},
    {"is_first", kBool, true},
    {"is_last", kBool, true},
    {"target_output_chars", kU64, true},
};
constexpr RecordSpec kChunkRequest{"struct ChunkRequest", kChunkFields};

constexpr TypeSpec kTextList = list_of(kText);
constexpr FieldSpec kMergeFields[] = {
    {"format", kText, true},
    {"partial_results", kTextList, true},
};
constexpr RecordSpec kMergeRequest{"struct MergeRequest", kMergeFields};

// A 200 answer whose JSON text is already written (records in field order).
HttpResponse json_text(std::string body) {
  HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  response.set_header("content-type", std::string(kJsonType));
  return response;
}

// Takes the parsed body by value so that the chunk text can be moved out of it instead of copied.
// It relies on the body having passed kChunkRequest: operator[] would add a null for a missing
// key, and get would then throw.
ai::ChunkRequest chunk_request_of(json fields) {
  ai::ChunkRequest r;
  r.format = fields["format"].get<std::string>();
  r.chunk_content = std::move(fields["chunk_content"].get_ref<std::string&>());
  r.chunk_index = fields["chunk_index"].get<std::uint64_t>();
  r.total_chunks = fields["total_chunks"].get<std::uint64_t>();
  r.is_first = fields["is_first"].get<bool>();
  r.is_last = fields["is_last"].get<bool>();
  r.target_output_chars = fields["target_output_chars"].get<std::uint64_t>();
  return r;
}

// Keeps the partial results in the order the client sent them: ["a", "b"] becomes two entries, a
// then b, each moved out of the array. An empty array gives an empty list and is not refused here.
ai::MergeRequest merge_request_of(json fields) {
  ai::MergeRequest r;
  r.format = fields["format"].get<std::string>();
  for (auto& part : fields["partial_results"]) {
    r.partial_results.push_back(std::move(part.get_ref<std::string&>()));
  }
  return r;
}

// The 400 answer for a format that names none, given before the tool is
// looked for or a permit taken: a client's mistake, as the generate route
// answers it.
std::optional<HttpResponse> refuse_format(const std::string& name) {
  // Just the verdict is kept, as chunk and merge pass the format on as text; generate parses for
  // itself because it needs the enum value.
  ai::Outcome<ai::ExportFormat> format = ai::parse_export_format(name);
  if (format.ok()) return std::nullopt;
  return error_response(400, format.error());
}

// The tool and a permit for `request` (take_permit), or the answer that
// refuses it.
struct AiAccess {
  ai::AiCliStatus status;
  // Chunk and merge leave the permit in their local access variant, which lives until the handler
  // is done, so it is held for the whole tool run; generate moves it into the job.
  ai::AiTaskPermit permit;
};

// Resolves the tool first, so a missing one is answered with 503 without asking for a permit. When
// no permit is given, take_permit has already made the answer, and it is passed on unchanged.
asio::awaitable<std::variant<AiAccess, HttpResponse>> take_ai(const AppState& state,
                                                              HttpRequest& request) {
  auto resolve = ai::resolve_export_cli(state.ai_queue.children);
  ai::Outcome<ai::AiCliStatus> cli = co_await std::move(resolve);
  if (!cli.ok()) co_return error_response(503, cli.error());
  auto take = take_permit(state.ai_queue, request);
  auto permit = co_await std::move(take);
  if (auto* closed = std::get_if<HttpResponse>(&permit)) co_return std::move(*closed);
  co_return AiAccess{std::move(cli).value(), std::get<ai::AiTaskPermit>(std::move(permit))};
}

}  // namespace

void register_export_routes(Router& router, const SharedAppState& state) {
  router.api("GET", "/ai/export/capabilities", with_state(state, export_capabilities_handler));
  router.api("POST", "/ai/export/generate", with_state(state, export_generate_handler));
  router.api("POST", "/ai/export/chunk", with_state(state, export_chunk_handler));
  router.api("POST", "/ai/export/merge", with_state(state, export_merge_handler));
}

asio::awaitable<HttpResponse> export_capabilities_handler(const AppState&, HttpRequest,
                                                          PathParams) {
  co_return json_text(ai::export_capabilities_body());
}

asio::awaitable<HttpResponse> export_generate_handler(const AppState& state, HttpRequest request,
                                                      PathParams) {
  auto body = read_json_body(kGenerateExportRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  json& fields = std::get<json>(body);
  std::string session_id = fields["session_id"].get<std::string>();
  std::string format_text = fields["format"].get<std::string>();
  std::string raw_content = std::move(fields["raw_content"].get_ref<std::string&>());

  ai::Outcome<ai::ExportFormat> format = ai::parse_export_format(format_text);
  if (!format.ok()) co_return error_response(400, format.error());
  if (format.value() == ai::ExportFormat::Raw) {
    // Raw needs no AI: the client's own text comes straight back with a 200, ahead of take_ai, so
    // this works with no tool installed.
    co_return json_text(ai::export_response_body({std::move(raw_content), "raw", "none", 0}));
  }
  auto take = take_ai(state, request);
  auto access = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&access)) co_return std::move(*refusal);
  AiAccess& ai_access = std::get<AiAccess>(access);

  base::log_info(kTarget, "Starting AI export generation ({})", format_text);
  // Built before the job because the job takes session_id by move; a reply made after that would
  // read a moved-from string.
  HttpResponse reply = job_started(session_id, kStartedMessage);
  ai::ExportJob job{std::move(session_id),
                    std::move(format_text),
                    format.value(),
                    std::move(raw_content),
                    ai::cli_ai_call(state.ai_queue.children, std::move(ai_access.status)),
                    std::move(ai_access.permit),
                    sink_of(state)};
  auto task = ai::export_generation_task(std::move(job));
  // The reply is already fixed here, so an export that fails while it runs does not change this
  // answer; the job reports through its sink.
  co_await ai::spawn_job(std::move(task));
  co_return reply;
}

asio::awaitable<HttpResponse> export_chunk_handler(const AppState& state, HttpRequest request,
                                                   PathParams) {
  auto body = read_json_body(kChunkRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  ai::ChunkRequest chunk = chunk_request_of(std::move(std::get<json>(body)));
  // Chunk and merge have no shortcut for raw: whatever name parses goes on to take_ai.
  if (auto refusal = refuse_format(chunk.format)) co_return std::move(*refusal);

  auto take = take_ai(state, request);
  auto access = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&access)) co_return std::move(*refusal);
  AiAccess& ai_access = std::get<AiAccess>(access);

  base::log_info(kTarget, "Processing export chunk {}/{}", ai::chunk_number_text(chunk.chunk_index),
                 chunk.total_chunks);
  auto run = ai::process_export_chunk(
      ai::cli_ai_call(state.ai_queue.children, std::move(ai_access.status)), std::move(chunk));
  ai::Outcome<ai::ChunkResponse> done = co_await std::move(run);
  // The client is still waiting for the result, so a failed run becomes its 500 answer, unlike in
  // generate, whose reply does not depend on the outcome.
  if (!done.ok()) {
    base::log_error(kTarget, "Chunk processing failed: {}", done.error());
    co_return error_response(500, done.error());
  }
  co_return json_text(ai::chunk_response_body(done.value()));
}

asio::awaitable<HttpResponse> export_merge_handler(const AppState& state, HttpRequest request,
                                                   PathParams) {
  auto body = read_json_body(kMergeRequest, request);
  if (auto* refusal = std::get_if<HttpResponse>(&body)) co_return std::move(*refusal);
  ai::MergeRequest merge = merge_request_of(std::move(std::get<json>(body)));
  if (auto refusal = refuse_format(merge.format)) co_return std::move(*refusal);

  auto take = take_ai(state, request);
  auto access = co_await std::move(take);
  if (auto* refusal = std::get_if<HttpResponse>(&access)) co_return std::move(*refusal);
  AiAccess& ai_access = std::get<AiAccess>(access);

  // The count is logged first because the run below takes the whole merge request by move.
  base::log_info(kTarget, "Merging {} export chunks", merge.partial_results.size());
  auto run = ai::merge_export_chunks(
      ai::cli_ai_call(state.ai_queue.children, std::move(ai_access.status)), std::move(merge));
  ai::Outcome<ai::ExportResponse> done = co_await std::move(run);
  if (!done.ok()) {
    base::log_error(kTarget, "Chunk merge failed: {}", done.error());
    co_return error_response(500, done.error());
  }
  // Uses the same body writer as the raw branch of generate, so both answers have one shape.
  co_return json_text(ai::export_response_body(done.value()));
}

}  // namespace ormelk::api
