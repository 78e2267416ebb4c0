// The opening user messages of an in-memory session, read from its transcript
// for the title prompt.

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string_view>

#include "base/text.hpp"
#include "ephemeral/store.hpp"

namespace ormelk::ephemeral {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kEntryBytes = 500;
constexpr std::size_t kMaxEntries = 10;
constexpr std::size_t kTotalBytes = 4000;

// The user text of one transcript record, or an empty text.
std::string user_text(const nlohmann::json& record) {
  const auto type = record.find("type");
  if (type == record.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") {
    return {};
  }
  const auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return {};
  const auto content = message->find("content");
  if (content == message->end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};

  std::string joined;
  bool first = true;
  for (const auto& element : *content) {
    if (!element.is_object()) continue;
    const auto element_type = element.find("type");
    if (element_type == element.end() || !element_type->is_string() ||
        element_type->get_ref<const std::string&>() != "text") {
      continue;
    }
    const auto text = element.find("text");
    if (text == element.end() || !text->is_string()) continue;
    if (!first) joined += ' ';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

}  // namespace

std::optional<std::string> EphemeralStore::ephemeral_user_messages(
    const std::string& session_id) const {
  std::string file_path;
  {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    file_path = it->second.file_path;
  }

  std::vector<char> buffer(kReadBufferBytes);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.open(file_path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return std::nullopt;

  std::vector<std::string> entries;
  std::string line;
  while (entries.size() < kMaxEntries && std::getline(file, line)) {
    if (!base::is_valid_utf8(line)) break;
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded() || !record.is_object()) continue;
    const std::string text = user_text(record);
    if (text.empty()) continue;
    entries.push_back("user: " + std::string(base::cut_bytes(text, kEntryBytes)));
  }
  if (entries.empty()) return std::nullopt;

  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) joined += "\n\n";
    joined += entries[i];
  }
  return std::string(base::cut_bytes(joined, kTotalBytes));
}

}  // namespace ormelk::ephemeral
