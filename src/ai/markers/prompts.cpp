/*
 * Builds the text sent to the AI tool for both passes: a prompt followed by a JSON array of
 * messages. The first pass elides the middle of long bodies and gives up on a body that cannot be
 * read, while the second cuts bodies at the front part and falls back to previews. Lengths are
 * counted in UTF-8 characters where text is cut, so a cut never splits one. Serializing is the
 * last step of both and turns an exception into a failed outcome.
 */
#include "ai/markers/prompts.hpp"

#include <unordered_map>

#include "ai/cli/template_fill.hpp"
#include "ai/markers/message_bytes.hpp"
#include "base/json_error.hpp"
#include "base/text.hpp"

namespace ormelk::ai {

// The type names in the requested JSON must agree with marker_type_text, because read_indices
// looks the lists up by those names and ignores other members.
const std::string_view kPhase1Prompt = R"PROMPT(Find important moments in this AI coding session.
Return ONLY the idx values grouped by marker type. No labels or descriptions.

Output JSON:
{"markers":{"breakthrough":[idx,...],"ship":[idx,...],"decision":[idx,...],"bug":[idx,...],"stuck":[idx,...]}}

Marker types:
- breakthrough: "it works!", tests passing, feature complete, major blocker resolved
- ship: git commit/push, deployed, PR created/merged
- decision: chose X over Y, architecture choice, "going with"
- bug: "found the bug", "the issue was", root cause identified
- stuck: blocked, confused, "not working", debugging struggles

Rules:
- Use idx values from message data
- Empty array [] if none
- Target ~{} markers total (top 10% most significant)
- Only mark KEY turning points

Output ONLY JSON, no explanation.)PROMPT";

// The member names are the ones read_label looks for. It requires idx and label, and accepts an
// entry without a description.
const std::string_view kPhase2Prompt = R"PROMPT(Label these coding session moments.

For each, generate:
- label: 2-5 words describing THIS message's content
- description: Why significant (max 80 chars)

CRITICAL: Label must describe the MESSAGE content, not session theme.
Example: Message "I'll create a git commit" → label "Creating git commit"

Output JSON:
{"labels":[{"idx":number,"label":"string","description":"string"},...]})PROMPT";

namespace {

constexpr std::size_t kPhase2ContentChars = 500;

// In UTF-8 each byte of a character after its first has the form 10xxxxxx. For the bytes C3 A9
// (é), C3 masks to C0 and counts as a lead, A9 masks to 80 and does not.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_lead_byte(c) ? 1 : 0;
  return n;
}

// The last `n` characters of well-formed UTF-8 `s`.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t pos = s.size();
  // Walks back until `n` lead bytes have been passed, so the slice starts on a character boundary.
  // For "aé" (3 bytes) and n = 1, byte 2 is a continuation, byte 1 is the lead, and the slice from
  // 1 is "é". A text with fewer characters is returned whole.
  for (std::size_t seen = 0; pos > 0 && seen < n;) {
    --pos;
    if (is_lead_byte(s[pos])) ++seen;
  }
  return s.substr(pos);
}

// The array written compactly; a text that cannot be written fails.
Outcome<std::string> dump_entries(const nlohmann::json& entries, std::string_view what) {
  try {
    // dump throws on a string that is not valid UTF-8. Bodies read from the transcript have been
    // checked, but roles, timestamps and previews arrive here as they were stored.
    return entries.dump();
  } catch (const nlohmann::json::exception& e) {
    return Outcome<std::string>::fail(std::string(what) + base::json_error_text(e));
  }
}

}  // namespace

ElisionLimit elision_limit(const MarkerMessage& message) {
  // Tested before the role, so a user message with an error gets the larger allowance.
  if (message.has_error) return {800, 400};
  if (message.role == "user") return {300, 150};
  return {400, 200};
}

std::string elide_message_body(std::string_view body, ElisionLimit limit) {
  if (body.size() <= limit.limit) return std::string(body);
  const std::size_t chars = count_chars(body);
  // A body can exceed the byte limit and still be short in characters: for a user message, 200
  // two-byte letters are 400 bytes, over 300, but 200 characters fit in 2 x 150 and stay whole.
  // Past this test the two ends cannot overlap and the subtraction below cannot wrap. 1000 ASCII
  // characters then keep 150 at each end and report 700 omitted.
  if (chars <= 2 * limit.half) return std::string(body);
  const std::string_view head = base::cut_chars(body, limit.half);
  const std::string_view tail = last_chars(body, limit.half);
  const std::string omitted = std::to_string(chars - 2 * limit.half);
  return fill_template("{}...[{} chars omitted]...{}", {head, omitted, tail});
}

Outcome<nlohmann::json> marker_message_json(const MarkerMessage& message,
                                            const std::string& transcript_path) {
  auto body = read_message_bytes(transcript_path, message.byte_offset, message.byte_length);
  if (!body.ok()) return Outcome<nlohmann::json>::fail(body.error());
  // nlohmann::json objects keep their keys sorted, so the written order is content, idx, role,
  // time whatever the order of these assignments.
  nlohmann::json entry = nlohmann::json::object();
  entry["content"] = elide_message_body(body.value(), elision_limit(message));
  entry["idx"] = message.sequence_num;
  entry["role"] = message.role;
  entry["time"] = message.timestamp;
  return entry;
}

std::string phase1_prompt(std::uint64_t target) {
  return fill_template(kPhase1Prompt, {std::to_string(target)});
}

Outcome<std::string> build_phase1_request(const std::vector<MarkerMessage>& messages,
                                          const std::string& transcript_path,
                                          std::uint64_t target) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& message : messages) {
    auto entry = marker_message_json(message, transcript_path);
    if (!entry.ok()) return Outcome<std::string>::fail(entry.error());
    entries.push_back(std::move(entry).value());
  }
  auto array = dump_entries(entries, "Failed to serialize JSON: ");
  if (!array.ok()) return array;
  // The array is appended after the target has been filled in, so a "{}" inside a message is not
  // taken for a placeholder of the prompt.
  return phase1_prompt(target) + "\n\nMessages:\n" + array.value();
}

Outcome<std::string> build_phase2_request(const std::vector<MarkerMessage>& messages,
                                          const std::vector<MarkerCandidate>& candidates,
                                          const std::string& transcript_path) {
  std::unordered_map<std::int32_t, const MarkerMessage*> by_seq;
  // The map points into `messages`, which must stay unchanged while it is used. If two messages
  // share a number, the later one wins.
  for (const auto& m : messages) by_seq[m.sequence_num] = &m;
  nlohmann::json entries = nlohmann::json::array();
  // Entries follow candidate order. An idx found under two types gives two entries that differ
  // only in "type".
  for (const auto& c : candidates) {
    auto it = by_seq.find(c.idx);
    if (it == by_seq.end()) continue;
    const MarkerMessage& m = *it->second;
    auto body = read_message_bytes(transcript_path, m.byte_offset, m.byte_length);
    // One unreadable body costs only its own full text here, whereas in the first pass it fails
    // the whole request.
    std::string text = body.ok() ? std::move(body).value() : m.content_preview.value_or("");
    nlohmann::json entry = nlohmann::json::object();
    entry["content"] = std::string(base::cut_chars(text, kPhase2ContentChars));
    entry["idx"] = c.idx;
    entry["role"] = m.role;
    entry["type"] = std::string(marker_type_text(c.type));
    entries.push_back(std::move(entry));
  }
  auto array = dump_entries(entries, "Failed to serialize: ");
  if (!array.ok()) return array;
  return std::string(kPhase2Prompt) + "\n\nMessages to label:\n" + array.value();
}

}  // namespace ormelk::ai
