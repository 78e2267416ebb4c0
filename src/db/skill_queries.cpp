/*
 * Holds the SQL for skills and their links to sessions: the extraction stamp and transcript rows
 * of a session, single-row writes to skills, and the sorted page of a project's skills. The page
 * is built in stages: the skill rows are read, the linked session ids are collected per skill, the
 * distinct ids are looked up for titles, and the two are joined at the end. Writes and main reads
 * run inside sqlite_guarded, so their failures reach the caller, while counts, links and titles
 * fall back to zero or to less detail. Columns are read by position, so a SELECT list and the code
 * reading it must change together.
 */
#include "db/skill_queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "db/columns.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"

namespace ormelk::db {
namespace {

// A session with no stored extraction count reads as 0, while skills_extracted_at stays null and
// comes back as an empty optional.
constexpr const char* kExtractionStamp =
    "SELECT message_count, COALESCE(skills_extracted_count, 0) as extracted_count, "
    "skills_extracted_at\n                     FROM sessions WHERE id = ?";
constexpr const char* kTranscriptRows =
    "SELECT sequence_num, role, content_preview, tool_name, tool_type\n"
    "                 FROM session_messages\n"
    "                 WHERE session_id = ?\n"
    "                 ORDER BY sequence_num ASC";
constexpr const char* kSkillByName = "SELECT id FROM skills WHERE project_id = ? AND name = ?";
constexpr const char* kProjectSkillTexts =
    "SELECT id, name, description FROM skills WHERE project_id = ?";
constexpr const char* kInsertSkill =
    "INSERT INTO skills (project_id, session_id, name, description, steps, confidence, "
    "extracted_at)\n             VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kCountLink =
    "SELECT COUNT(*) FROM skill_sessions WHERE skill_id = ? AND session_id = ?";
constexpr const char* kInsertLink =
    "INSERT INTO skill_sessions (skill_id, session_id) VALUES (?, ?)";
constexpr const char* kMessageCount = "SELECT message_count FROM sessions WHERE id = ?";
// SQLite's own clock sets the time, as UTC text in the form YYYY-MM-DD HH:MM:SS.
constexpr const char* kMarkExtracted =
    "UPDATE sessions SET skills_extracted_at = datetime('now'), skills_extracted_count = ? WHERE "
    "id = ?";
constexpr const char* kDeleteSkill = "DELETE FROM skills WHERE id = ?";
constexpr const char* kCountSkills = "SELECT COUNT(*) FROM skills WHERE project_id = ?";
constexpr const char* kCountFirstSessions =
    "SELECT COUNT(DISTINCT session_id) FROM skills WHERE project_id = ?";
constexpr const char* kCountNames = "SELECT COUNT(DISTINCT name) FROM skills WHERE project_id = ?";
constexpr const char* kLinkedSessions = "SELECT session_id FROM skill_sessions WHERE skill_id = ?";

// The leading 1 stands for the skill's own session and is the same for every row, so the order
// rests on the number of links. Two skills with 3 links each both score 4, and the one extracted
// later comes first.
constexpr const char* kPageByFrequency =
    "SELECT s.id, s.project_id, s.session_id, s.name, s.description, s.steps, s.confidence, "
    "s.extracted_at\n"
    "                 FROM skills s\n"
    "                 WHERE s.project_id = ?\n"
    "                 ORDER BY (1 + COALESCE((SELECT COUNT(*) FROM skill_sessions WHERE "
    "skill_id = s.id), 0)) DESC, s.extracted_at DESC\n"
    "                 LIMIT ? OFFSET ?";
// The order clause is joined in as an adjacent string literal at compile time, so it must be a
// literal. The columns keep the order of kPageByFrequency, because project_skill_row reads the
// rows of all these statements.
#define ORMELK_SKILL_PAGE(order)                                                            \
  "SELECT id, project_id, session_id, name, description, steps, confidence, extracted_at\n" \
  "                     FROM skills\n"                                                      \
  "                     WHERE project_id = ?\n"                                             \
  "                     " order                                                             \
  "\n"                                                                                      \
  "                     LIMIT ? OFFSET ?"
constexpr const char* kPageByConfidence = ORMELK_SKILL_PAGE("ORDER BY confidence DESC");
constexpr const char* kPageOldest = ORMELK_SKILL_PAGE("ORDER BY extracted_at ASC");
constexpr const char* kPageNewest = ORMELK_SKILL_PAGE("ORDER BY extracted_at DESC");
#undef ORMELK_SKILL_PAGE

// SQLite refuses statements with more parameters than its compile-time
// bound (32766 here); a page with more distinct sessions reads its titles
// in slices of this size.
constexpr std::size_t kTitleSlice = 10000;

// The statement is returned on the heap so that it outlives the guarded block, and the caller
// steps it afterwards. The SQL must take the text as its only parameter.
std::unique_ptr<SQLite::Statement> prepared_for(SQLite::Database& connection, const char* sql,
                                                const std::string& text) {
  return sqlite_guarded([&] {
    auto statement = std::make_unique<SQLite::Statement>(connection, sql);
    statement->bind(1, text);
    return statement;
  });
}

// The single count of a project statement; 0 when it fails.
std::int64_t project_count(SQLite::Database& connection, const char* sql,
                           const std::string& project_id) noexcept {
  // The function is noexcept, so an exception that got past this block would end the program;
  // hence the catch is wider than SQLite's own type. A caller cannot tell a failed count from a
  // real 0.
  try {
    SQLite::Statement statement(connection, sql);
    statement.bind(1, project_id);
    if (!statement.executeStep()) return 0;
    return column_int64(statement, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// The caller's text only selects one of four fixed statements and never becomes part of the SQL. A
// missing or unknown value gives the newest skills first.
const char* page_statement(const std::optional<std::string>& sort_by) {
  if (sort_by == "frequency") return kPageByFrequency;
  if (sort_by == "confidence") return kPageByConfidence;
  if (sort_by == "date_oldest") return kPageOldest;
  return kPageNewest;
}

// The stored steps text as a list of strings; empty for anything else.
std::vector<std::string> steps_list(const std::string& text) {
  // With exceptions off, malformed JSON gives a discarded value, which is not an array and so ends
  // in the empty list below.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> steps;
  if (!value.is_array()) return steps;
  for (const auto& step : value) {
    // One element that is not a string empties the whole result: ["a", 1] gives no steps, not just
    // "a".
    if (!step.is_string()) return {};
    steps.push_back(step.get<std::string>());
  }
  return steps;
}

// The item's sessions are not set here; query_project_skills fills them once the titles are known.
SkillListItem project_skill_row(const SQLite::Statement& row) {
  SkillListItem item;
  item.id = column_int64(row, 0);
  item.project_id = column_text(row, 1);
  item.session_id = column_text(row, 2);
  item.name = column_text(row, 3);
  item.description = column_text(row, 4);
  item.steps = steps_list(column_text(row, 5));
  item.confidence = column_real(row, 6);
  item.extracted_at = column_text(row, 7);
  return item;
}

// Reads the page rows; the first step failing is the page's failure, a
// later one ends the page.
std::vector<SkillListItem> read_page(SQLite::Database& connection, const std::string& project_id,
                                     const std::optional<std::string>& sort_by, std::int64_t limit,
                                     std::int64_t offset) {
  // All four page statements take project, limit and offset in this order, so the binding does not
  // depend on the sort.
  auto statement = sqlite_guarded([&] {
    auto prepared = std::make_unique<SQLite::Statement>(connection, page_statement(sort_by));
    prepared->bind(1, project_id);
    prepared->bind(2, limit);
    prepared->bind(3, offset);
    return prepared;
  });
  std::vector<SkillListItem> items;
  // The first step is taken outside the loop so that its failure reaches the caller instead of
  // looking like an empty page.
  bool more = sqlite_guarded([&] { return statement->executeStep(); });
  while (more) {
    // A row that does not convert is left out but has already used up a place in the LIMIT, so a
    // page can be shorter than the limit although more rows follow.
    try {
      items.push_back(project_skill_row(*statement));
    } catch (const base::ServiceError&) {
    }
    try {
      more = statement->executeStep();
    } catch (const SQLite::Exception&) {
      more = false;
    }
  }
  return items;
}

// Appends to each item's own session the others linked to it, with one
// statement reset for every skill.
void add_linked_sessions(SQLite::Database& connection, std::vector<SkillListItem>& items,
                         std::vector<std::vector<std::string>>& ids) {
  // Stays null when the prepare fails; each skill then lists its own session alone.
  std::unique_ptr<SQLite::Statement> statement;
  try {
    statement = std::make_unique<SQLite::Statement>(connection, kLinkedSessions);
  } catch (const SQLite::Exception&) {
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<std::string>& list = ids[i];
    // The own session goes in before the linked ones, so it is first in the list. ids must already
    // have one entry per item, as it is indexed by the item's position.
    list.push_back(items[i].session_id);
    if (!statement) continue;
    try {
      // Ends the previous skill's read, without which SQLite would refuse the new binding.
      statement->reset();
      statement->bind(1, items[i].id);
    } catch (const SQLite::Exception&) {
      continue;
    }
    walk_rows(*statement, [&](const SQLite::Statement& row) {
      std::string id = column_text(row, 0);
      // The own session may also have a link row: own session A with links A and B gives A, B and
      // not A, A, B.
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(std::move(id));
    });
  }
}

// The titles of the given sessions (null titles left out); a slice whose
// statement fails leaves its sessions without titles.
std::unordered_map<std::string, std::string> session_titles(
    SQLite::Database& connection, const std::vector<std::string>& session_ids) {
  std::unordered_map<std::string, std::string> titles;
  // 25000 ids are read as slices of 10000, 10000 and 5000. An empty list runs no statement at all,
  // which also avoids an empty IN ().
  for (std::size_t start = 0; start < session_ids.size(); start += kTitleSlice) {
    const std::size_t n = std::min(kTitleSlice, session_ids.size() - start);
    std::string sql = "SELECT id, title FROM sessions WHERE id IN (";
    // Only placeholders go into the text, so three ids give "?,?,?"; the ids themselves are bound
    // below.
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    try {
      SQLite::Statement statement(connection, sql);
      for (std::size_t i = 0; i < n; ++i) {
        statement.bind(static_cast<int>(i + 1), session_ids[start + i]);
      }
      walk_rows(statement, [&](const SQLite::Statement& row) {
        std::string id = column_text(row, 0);
        // A session with a null title gets no entry, so the lookup treats it like a session that
        // was not found.
        if (auto title = column_optional_text(row, 1)) titles[std::move(id)] = std::move(*title);
      });
    } catch (const SQLite::Exception&) {
    }
  }
  return titles;
}

}  // namespace

// An empty result means that no session has this id; a failed query goes through sqlite_guarded
// instead.
std::optional<SkillExtractionStamp> load_skill_extraction_stamp(SQLite::Database& connection,
                                                                const std::string& session_id) {
  return sqlite_guarded([&]() -> std::optional<SkillExtractionStamp> {
    SQLite::Statement statement(connection, kExtractionStamp);
    statement.bind(1, session_id);
    if (!statement.executeStep()) return std::nullopt;
    return SkillExtractionStamp{column_int64(statement, 0), column_int64(statement, 1),
                                column_optional_text(statement, 2)};
  });
}

// Rows are handed over one at a time in sequence order while the statement is still open, so a
// long transcript is never held whole. The row passed to visit is a temporary: a visitor that
// needs it later must copy it.
void for_each_skill_transcript_row(SQLite::Database& connection, const std::string& session_id,
                                   const std::function<void(const SkillTranscriptRow&)>& visit) {
  auto statement = prepared_for(connection, kTranscriptRows, session_id);
  walk_rows(*statement, [&](const SQLite::Statement& row) {
    visit(SkillTranscriptRow{column_int64(row, 0), column_text(row, 1),
                             column_optional_text(row, 2), column_optional_text(row, 3),
                             column_optional_text(row, 4)});
  });
}

std::optional<std::int64_t> find_skill_id_by_name(SQLite::Database& connection,
                                                  const std::string& project_id,
                                                  const std::string& name) {
  return sqlite_guarded([&]() -> std::optional<std::int64_t> {
    SQLite::Statement statement(connection, kSkillByName);
    statement.bind(1, project_id);
    statement.bind(2, name);
    if (!statement.executeStep()) return std::nullopt;
    return column_int64(statement, 0);
  });
}

// The rows are copied out and the statement is closed before returning, so the caller can change
// the skills table while going through the result.
std::vector<StoredSkillText> load_project_skill_texts(SQLite::Database& connection,
                                                      const std::string& project_id) {
  auto statement = prepared_for(connection, kProjectSkillTexts, project_id);
  std::vector<StoredSkillText> skills;
  walk_rows(*statement, [&](const SQLite::Statement& row) {
    skills.push_back(
        StoredSkillText{column_int64(row, 0), column_text(row, 1), column_text(row, 2)});
  });
  return skills;
}

std::int64_t insert_skill_row(SQLite::Database& connection, const NewSkill& skill) {
  return sqlite_guarded([&] {
    SQLite::Statement statement(connection, kInsertSkill);
    statement.bind(1, skill.project_id);
    statement.bind(2, skill.session_id);
    statement.bind(3, skill.name);
    statement.bind(4, skill.description);
    statement.bind(5, skill.steps);
    statement.bind(6, skill.confidence);
    statement.bind(7, skill.extracted_at);
    statement.exec();
    // The rowid belongs to the connection's latest insert, so it has to be read before another
    // insert runs on the same connection.
    return connection.getLastInsertRowid();
  });
}

// Linking the same pair twice does nothing the second time, because the count finds it and returns
// before the insert.
void link_skill_session_row(SQLite::Database& connection, std::int64_t skill_id,
                            const std::string& session_id) {
  try {
    SQLite::Statement count(connection, kCountLink);
    count.bind(1, skill_id);
    count.bind(2, session_id);
    if (count.executeStep() && column_int64(count, 0) != 0) return;
  } catch (const std::exception&) {
    // Counted as absent: the insert below decides.
  }
  sqlite_guarded([&] {
    SQLite::Statement insert(connection, kInsertLink);
    insert.bind(1, skill_id);
    insert.bind(2, session_id);
    insert.exec();
  });
}

// Stamps the session with its message count at this moment, which load_skill_extraction_stamp
// later gives back beside the then current count. A session stamped at 40 messages that has grown
// to 55 reads as 55 and 40. The result is the number of rows updated, 0 when the session does not
// exist.
std::int64_t mark_skills_extracted(SQLite::Database& connection, const std::string& session_id) {
  std::int64_t count = 0;
  try {
    SQLite::Statement statement(connection, kMessageCount);
    statement.bind(1, session_id);
    if (statement.executeStep()) count = column_int64(statement, 0);
  } catch (const std::exception&) {
    count = 0;
  }
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kMarkExtracted);
    statement.bind(1, count);
    statement.bind(2, session_id);
    return statement.exec();
  });
}

// Gives the number of rows deleted, so 0 tells the caller that no skill had this id.
std::int64_t delete_skill_row(SQLite::Database& connection, std::int64_t skill_id) {
  return sqlite_guarded([&]() -> std::int64_t {
    SQLite::Statement statement(connection, kDeleteSkill);
    statement.bind(1, skill_id);
    return statement.exec();
  });
}

// The three counts run separately, so one that fails reads as 0 and leaves the others standing.
// Sessions are counted from the skills' own rows, not from skill_sessions. Skills named a, a and b
// give a total of 3 and 2 unique names.
SkillStats count_project_skills(SQLite::Database& connection, const std::string& project_id) {
  SkillStats stats;
  stats.total_skills = project_count(connection, kCountSkills, project_id);
  stats.sessions_with_skills = project_count(connection, kCountFirstSessions, project_id);
  stats.unique_skills = project_count(connection, kCountNames, project_id);
  return stats;
}

SkillsPage query_project_skills(SQLite::Database& connection, const std::string& project_id,
                                const std::optional<std::string>& sort_by, std::int64_t limit,
                                std::int64_t offset) {
  SkillsPage page;
  // Counts the whole project regardless of limit and offset. A failure here leaves 0, while a
  // failure to read the page reaches the caller.
  page.total = project_count(connection, kCountSkills, project_id);
  page.skills = read_page(connection, project_id, sort_by, limit, offset);

  // Entry i holds the session ids of skill i until the titles are known; both vectors must keep
  // the same order and length up to the final loop.
  std::vector<std::vector<std::string>> ids(page.skills.size());
  add_linked_sessions(connection, page.skills, ids);
  // A session shared by several skills is looked up once. The set only detects repeats; the vector
  // gives session_titles the indexable list it slices.
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  const auto titles = session_titles(connection, distinct);
  for (std::size_t i = 0; i < page.skills.size(); ++i) {
    for (auto& id : ids[i]) {
      const auto found = titles.find(id);
      std::optional<std::string> title;
      // The title is copied, not moved, because another skill on the page may refer to the same
      // session. The id can be moved below, since the lookup is already done and each list entry
      // is used once.
      if (found != titles.end()) title = found->second;
      page.skills[i].sessions.push_back(SkillSessionRef{std::move(id), std::move(title)});
    }
  }
  return page;
}

}  // namespace ormelk::db
