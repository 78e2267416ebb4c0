#include "db/project_lookup.hpp"

#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"
#include "db/columns.hpp"
#include "platform/known_folders.hpp"

namespace ormelk::db {
namespace {

constexpr const char* kExactFolder =
    "SELECT id, name, folder_path FROM projects WHERE folder_path = ?";
// The longest stored folder that equals, in ASCII letters without case, the
// path's first bytes up to a separator: the folder's own last byte is one,
// or the path's next byte is, or the path ends there. An exact-case folder
// comes before one that differs only in case, then byte order. The path is
// bound as a BLOB, so lengths and cuts are in bytes and no row copies more
// of it than its own folder's length.
constexpr const char* kFolderPrefix =
    "SELECT id, name, folder_path FROM ("
    "  SELECT id, name, folder_path, length(CAST(folder_path AS BLOB)) AS n,"
    "    CAST(substr(?1, 1, length(CAST(folder_path AS BLOB))) AS TEXT) AS head"
    "  FROM projects)"
    " WHERE n BETWEEN 1 AND length(?1) AND head = folder_path COLLATE NOCASE"
    "   AND (n = length(?1) OR substr(?1, n, 1) IN (X'2F', X'5C')"
    "     OR substr(?1, n + 1, 1) IN (X'2F', X'5C'))"
    " ORDER BY n DESC, head = folder_path DESC, folder_path LIMIT 1";
constexpr const char* kProjectExists = "SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?)";
// A plain comparison of the folder's end, not a LIKE pattern: a value of any
// length compares (a pattern has a length limit) and nothing in it is a
// wildcard. NOCASE folds ASCII letters as LIKE does. Of several folders that
// end alike, the one whose end matches exactly (case too) comes first, then
// the oldest project, so the same value always names the same project.
constexpr const char* kFolderEndsWith =
    "SELECT id FROM projects WHERE substr(folder_path, -length(?1)) = ?1 COLLATE NOCASE"
    " ORDER BY substr(folder_path, -length(?1)) = ?1 DESC, created_at, rowid LIMIT 1";

ProjectMatch match_row(const SQLite::Statement& statement) {
  return ProjectMatch{column_text(statement, 0), column_text(statement, 1),
                      column_text(statement, 2)};
}

// Runs a prepared one-parameter look-up with `value` (not copied: it must
// outlive the statement's use); the first row or none.
std::optional<ProjectMatch> first_match(SQLite::Statement& statement, const std::string& value) {
  statement.reset();
  statement.clearBindings();
  statement.bindNoCopy(1, value);
  if (!statement.executeStep()) return std::nullopt;
  return match_row(statement);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name the coding tool gives a working folder's transcript folder: every
// character but an ASCII letter or digit becomes "-". The tool counts
// characters in UTF-16 code units, so a character beyond U+FFFF becomes "--";
// bytes that are not UTF-8 count as one U+FFFD each.
std::string coding_tool_folder_name(std::string_view path) {
  const std::string text = base::to_utf8_lossy(path);
  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(c)) {
      name += c;
    } else if (byte < 0x80 || byte >= 0xC0) {  // a character's first byte
      name += byte >= 0xF0 ? "--" : "-";
    }
  }
  return name;
}

// The transcript folders of `path` under the profile's ".claude/projects":
// first with only "/" replaced, then as the coding tool names it (when that
// differs). None when the profile folder is unknown or not UTF-8.
std::vector<std::string> transcript_folders(std::string_view path) {
  std::vector<std::string> folders;
  auto profile = platform::profile_folder();
  if (!profile || !base::is_valid_utf8(profile->native())) return folders;
  const std::string base = profile->native() + "/.claude/projects/";
  std::string slashes = base;
  for (char c : path) slashes += c == '/' ? '-' : c;
  std::string named = base + coding_tool_folder_name(path);
  folders.push_back(std::move(slashes));
  if (named != folders.front()) folders.push_back(std::move(named));
  return folders;
}

[[noreturn]] void fail(const char* prefix, const std::exception& error) {
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    throw base::ServiceError::database(fmt::format("{}{}", prefix, service->detail()),
                                       service->code());
  }
  throw base::ServiceError::database(fmt::format("{}{}", prefix, error.what()), -1);
}

}  // namespace

std::optional<ProjectMatch> find_project_by_path(SQLite::Database& db, std::string_view path) {
  // Trailing separators go, but the root stays the root: an empty path names
  // no folder.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const std::string trimmed(path);

  try {
    SQLite::Statement exact(db, kExactFolder);
    if (auto found = first_match(exact, trimmed)) return found;
    for (const std::string& folder : transcript_folders(trimmed)) {
      if (auto found = first_match(exact, folder)) return found;
    }
  } catch (const std::exception& error) {
    fail("Failed to query project: ", error);
  }

  try {
    SQLite::Statement prefix(db, kFolderPrefix);
    prefix.bindNoCopy(1, static_cast<const void*>(trimmed.data()),
                      static_cast<int>(trimmed.size()));
    if (prefix.executeStep()) return match_row(prefix);
  } catch (const std::exception& error) {
    fail("Failed to query project by prefix: ", error);
  }
  return std::nullopt;
}

std::optional<ProjectMatch> find_project_by_path(SharedConnection& connection,
                                                 std::string_view path) {
  ConnectionGuard guard = connection.lock();
  return find_project_by_path(guard.connection(), path);
}

bool project_exists(SQLite::Database& connection, std::string_view id) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kProjectExists);
    statement.bind(1, std::string(id));
    if (!statement.executeStep()) return false;
    return column_int64(statement, 0) != 0;
  });
}

std::optional<std::string> resolve_project_id(SQLite::Database& connection,
                                              std::string_view value) {
  if (value.size() == 36 && value[8] == '-' && value[13] == '-' &&
      project_exists(connection, value)) {
    return std::string(value);
  }
  return sqlite_guarded([&]() -> std::optional<std::string> {
    SQLite::Statement statement(connection, kFolderEndsWith);
    std::string suffix = "/";
    suffix += value;
    statement.bind(1, suffix);
    if (!statement.executeStep()) return std::nullopt;
    try {
      return column_text(statement, 0);
    } catch (const base::ServiceError&) {
      return std::nullopt;  // an id that is not text names no project
    }
  });
}

}  // namespace ormelk::db
