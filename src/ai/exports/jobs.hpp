// The work of the three export routes over the AiCall seam: a single-shot
// export, one segment of a chunked export, and the merge of the segments.
// Only the AI call is timed (whole milliseconds, monotonic clock). Each
// yields its reply record or the failure text the route answers with.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai/cli/ai_call.hpp"
#include "ai/cli/outcome.hpp"
#include "ai/exports/chunk.hpp"
#include "ai/exports/format.hpp"
#include "ai/exports/merge.hpp"

namespace ormelk::ai {

// Raw: the content unchanged, no AI call. Written: the content cut to the
// single-shot limit, the format's prompt, one text-mode call of at most
// kExportTimeoutSecs. Fails with the AI's text or
// "AI returned empty response. Please try again.".
boost::asio::awaitable<Outcome<ExportResponse>> generate_export(AiCall ai, ExportFormat format,
                                                                std::string raw_content);

// Fails with "Unknown format: {}", "Chunk {n}/{total} failed: {e}" or
// "Chunk {n}/{total} returned empty" (n = chunk_index + 1).
boost::asio::awaitable<Outcome<ChunkResponse>> process_export_chunk(AiCall ai,
                                                                    ChunkRequest request);

// Fails with "Unknown format: {}", the AI's own text, or
// "Merge returned empty response".
boost::asio::awaitable<Outcome<ExportResponse>> merge_export_chunks(AiCall ai,
                                                                    MergeRequest request);

}  // namespace ormelk::ai
