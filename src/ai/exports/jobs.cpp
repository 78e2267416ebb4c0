/*
 * Runs the three kinds of export work: a whole session, one chunk, and the merge of partial
 * results. Each settles Raw at once without an AI call; the written formats build a prompt, send
 * it through timed_call and treat a failed or empty reply as a failure. The functions share no
 * state, so the caller has to collect the chunk results and pass them to the merge.
 */
#include "ai/exports/jobs.hpp"

#include <chrono>

#include "ai/cli/template_fill.hpp"

namespace ormelk::ai {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // A negative count would turn into a huge number when cast to unsigned, so it is reported as 0.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// One timed text-mode call of the export limit.
struct TimedReply {
  Outcome<std::string> reply;
  std::uint64_t ms = 0;
};

// Parameters are taken by value because the coroutine frame has to own them while the AI call is
// suspended.
boost::asio::awaitable<TimedReply> timed_call(AiCall ai, std::string prompt) {
  const auto start = Clock::now();
  AiRequest request{std::move(prompt), AiReplyMode::Text, kExportTimeoutSecs};
  Outcome<std::string> reply = co_await ai(std::move(request));
  // Read directly after the reply arrives, so the figure covers the whole wait for the call,
  // including any time before the tool starts working.
  const std::uint64_t ms = elapsed_ms(start);
  co_return TimedReply{std::move(reply), ms};
}

}  // namespace

boost::asio::awaitable<Outcome<ExportResponse>> generate_export(AiCall ai, ExportFormat format,
                                                                std::string raw_content) {
  using R = Outcome<ExportResponse>;
  if (format == ExportFormat::Raw) {
    co_return ExportResponse{std::move(raw_content), "raw", "none", 0};
  }
  std::string prompt = build_export_prompt(format, truncate_export_content(raw_content));
  // The prompt already holds its own copy of the text. Without this, the coroutine frame would
  // keep the full session text in memory throughout the AI call, which may last up to 180 seconds.
  raw_content.clear();
  raw_content.shrink_to_fit();
  TimedReply done = co_await timed_call(std::move(ai), std::move(prompt));
  if (!done.reply.ok()) co_return R::fail(done.reply.error());
  // An empty reply counts as a failure, so the client never receives a blank document as a
  // finished export.
  if (done.reply.value().empty())
    co_return R::fail("AI returned empty response. Please try again.");
  co_return ExportResponse{std::move(done.reply).value(), std::string(export_format_name(format)),
                           std::string(export_provider(format)), done.ms};
}

boost::asio::awaitable<Outcome<ChunkResponse>> process_export_chunk(AiCall ai,
                                                                    ChunkRequest request) {
  using R = Outcome<ChunkResponse>;
  // The format arrives as text here and is checked before any prompt is built, so an unknown name
  // costs no AI call.
  auto format = parse_export_format(request.format);
  if (!format.ok()) co_return R::fail(format.error());
  if (format.value() == ExportFormat::Raw) {
    co_return ChunkResponse{std::move(request.chunk_content), request.chunk_index, "none", 0};
  }
  // The failure messages use the same numbering from 1 as the prompt: index 1 of 4 fails as "Chunk
  // 2/4 failed: ...".
  const std::string number = chunk_number_text(request.chunk_index);
  const std::string total = std::to_string(request.total_chunks);
  std::string prompt = build_chunk_prompt(format.value(), request);
  TimedReply done = co_await timed_call(std::move(ai), std::move(prompt));
  if (!done.reply.ok()) {
    co_return R::fail(fill_template("Chunk {}/{} failed: {}", {number, total, done.reply.error()}));
  }
  if (done.reply.value().empty()) {
    co_return R::fail(fill_template("Chunk {}/{} returned empty", {number, total}));
  }
  // The index goes back as it was received, counted from 0, unlike the number shown in the prompt
  // and the messages.
  co_return ChunkResponse{std::move(done.reply).value(), request.chunk_index, "Claude Code",
                          done.ms};
}

boost::asio::awaitable<Outcome<ExportResponse>> merge_export_chunks(AiCall ai,
                                                                    MergeRequest request) {
  using R = Outcome<ExportResponse>;
  auto format = parse_export_format(request.format);
  if (!format.ok()) co_return R::fail(format.error());
  if (format.value() == ExportFormat::Raw) {
    // Raw parts are joined locally with the Raw separator, so the time is reported as 0.
    co_return ExportResponse{
        join_parts(request.partial_results, merge_separator(ExportFormat::Raw)),
        std::move(request.format), "none", 0};
  }
  std::string prompt = build_merge_prompt(format.value(), request.partial_results);
  TimedReply done = co_await timed_call(std::move(ai), std::move(prompt));
  if (!done.reply.ok()) co_return R::fail(done.reply.error());
  if (done.reply.value().empty()) co_return R::fail("Merge returned empty response");
  // The request's own format text can be returned because parsing accepted it only as an exact
  // match of a known name.
  co_return ExportResponse{std::move(done.reply).value(), std::move(request.format), "Claude Code",
                           done.ms};
}

}  // namespace ormelk::ai
