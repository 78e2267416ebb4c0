// One segment of a chunked export: the request, its prompt and its reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/exports/format.hpp"

namespace ormelk::ai {

struct ChunkRequest {
  std::string format;
  std::string chunk_content;
  std::uint64_t chunk_index = 0;  // from 0; shown as chunk_index + 1
  std::uint64_t total_chunks = 0;
  bool is_first = false;
  bool is_last = false;
  std::uint64_t target_output_chars = 0;
};

struct ChunkResponse {
  std::string content;
  std::uint64_t chunk_index = 0;
  std::string provider;
  std::uint64_t generation_time_ms = 0;
};

// chunk_index + 1 in decimal, exact also for the largest index.
std::string chunk_number_text(std::uint64_t chunk_index);

// START when first, else END when last, else MIDDLE.
std::string_view chunk_position_text(bool is_first, bool is_last);

// "IMPORTANT: Keep your output under {chars} characters (~{chars/5} words) to
// fit merge limits."
std::string chunk_size_instruction(std::uint64_t target_output_chars);

// The written format's chunk prompt (16 lines, the content last and
// unchanged). `format` must not be Raw.
std::string build_chunk_prompt(ExportFormat format, const ChunkRequest& request);

// Keys in the order content, chunk_index, provider, generation_time_ms.
std::string chunk_response_body(const ChunkResponse& response);

}  // namespace ormelk::ai
