/*
 * Checks the in-memory session store through its public calls, with each test building its own
 * store from two numbers: how many sessions it holds and how many messages it keeps per session.
 * Small helpers make numbered messages, insert sessions, and reduce what the store returns to ids,
 * sequence numbers or plain tuples that compare directly. The tests go from eviction and the
 * message cap to listing, updates, projects and the conversion of a parsed message. Two tests run
 * eight threads against one store to show that its bound and its one-project-per-folder rule hold
 * under contention.
 */
#include "ephemeral/store.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ormelk::ephemeral {
namespace {

using model::IncrementalStart;

// The three numbers of a start point (the stored path and mark aside).
using StartNumbers = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
// The order here must match the literals in the tests: size, count, greatest sequence. A session
// the store knows nothing of reads as (0, 0, -1).
StartNumbers start_numbers(const IncrementalStart& s) {
  return {s.file_size, s.message_count, s.max_sequence};
}

// Preview and offset derive from the sequence number, so a message can be recognised by either.
// For example, make_messages(3, 1) gives one message with sequence 3, preview "message 3" and
// offset 30. A count of zero gives an empty list.
std::vector<EphemeralMessage> make_messages(std::int64_t first, std::int64_t count) {
  std::vector<EphemeralMessage> out;
  for (std::int64_t i = 0; i < count; ++i) {
    EphemeralMessage m;
    m.sequence_num = first + i;
    m.role = "user";
    m.content_preview = "message " + std::to_string(first + i);
    m.byte_offset = (first + i) * 10;
    m.byte_length = 9;
    out.push_back(std::move(m));
  }
  return out;
}

// The message count is passed on its own and is not taken from the list, so a caller that gives
// messages must also give a matching count if the test looks at it. Path and title derive from the
// id: "A" is stored with "/t/A.jsonl" and "title A".
void store(EphemeralStore& s, const std::string& id, const std::string& project = "p1",
           std::vector<EphemeralMessage> messages = {}, std::uint64_t count = 0,
           std::uint64_t size = 100) {
  s.insert_ephemeral_session(id, project, "/t/" + id + ".jsonl", "claude_code", "title " + id,
                             count, size, false, false, std::move(messages));
}

// Asks for every project and for hidden sessions too, so a hidden session still counts as stored.
// The set drops the listing order, which these callers do not test.
std::set<std::string> session_ids(const EphemeralStore& s) {
  std::set<std::string> ids;
  for (const auto& session : s.list_ephemeral_sessions(std::nullopt, true)) ids.insert(session.id);
  return ids;
}

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
void expect_rfc3339_utc(const std::string& text) {
  SCOPED_TRACE(text);
  // 25 is the length without a fraction: 19 characters of date and time plus 6 of offset. The
  // assertion has to come first because the fixed positions below would otherwise be read past the
  // end of a short text.
  ASSERT_GE(text.size(), 25u);
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[13], ':');
  // The count includes the dot, so 3, 6 or 9 digits show up as 4, 7 or 10. A text of 29
  // characters, for example, has a fraction of 4.
  const std::size_t fraction = text.size() - 25;
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10);
  if (fraction != 0) {
    EXPECT_EQ(text[19], '.');
  }
}

// Keeps the order of the list, so comparing the result checks the order of the messages as well as
// which ones were kept.
std::vector<std::int64_t> sequence_nums(const std::vector<EphemeralMessage>& messages) {
  std::vector<std::int64_t> out;
  for (const auto& m : messages) out.push_back(m.sequence_num);
  return out;
}

// --- session bound and least-recently-used eviction ---

struct BetweenCase {
  const char* name;
  std::function<void(EphemeralStore&)> between;  // runs after A and B are stored
  // The session that must be gone once a third one is stored.
  const char* evicted;
};

class EvictionTest : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(EvictionTest, ThirdStoreEvictsLeastRecentlyUsed) {
  // Room for two sessions, so storing the third has to push one out.
  EphemeralStore s(2, 50);
  store(s, "session-A", "p1", make_messages(0, 3), 3);
  store(s, "session-B", "p1", make_messages(0, 3), 3);
  // Without a call that refreshes it, session-A is the older of the two and goes first. Each case
  // differs only in what happens at this point.
  GetParam().between(s);
  store(s, "session-C");

  const std::string evicted = GetParam().evicted;
  std::set<std::string> expected = {"session-A", "session-B", "session-C"};
  expected.erase(evicted);
  EXPECT_EQ(session_ids(s), expected);
  EXPECT_EQ(s.count_ephemeral_sessions(), 2u);
  // A message list can exist without a session, so the list is checked separately from the
  // session's own removal.
  EXPECT_TRUE(s.get_ephemeral_messages(evicted).empty()) << "evicted session keeps messages";
  EXPECT_EQ(start_numbers(s.ephemeral_session_state(evicted)), StartNumbers(0, 0, -1));
}

// The cases that touch session-A through get, update or append make session-B the oldest, so
// session-B goes. The last case runs the remaining calls on session-A and still expects it to go.
// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Store, EvictionTest,
    ::testing::Values(
        BetweenCase{"nothing", [](EphemeralStore&) {}, "session-A"},
        BetweenCase{"get_session_refreshes",
                    [](EphemeralStore& s) { ASSERT_TRUE(s.get_ephemeral_session("session-A")); },
                    "session-B"},
        BetweenCase{"update_session_refreshes",
                    [](EphemeralStore& s) {
                      ASSERT_TRUE(s.update_ephemeral_session("session-A", std::nullopt, true));
                    },
                    "session-B"},
        BetweenCase{"append_refreshes",
                    [](EphemeralStore& s) {
                      // Starts at sequence 3 because 0 to 2 are already stored.
                      s.append_ephemeral_messages("session-A", make_messages(3, 1), 120, false,
                                                  false);
                    },
                    "session-B"},
        BetweenCase{"reads_do_not_refresh",
                    [](EphemeralStore& s) {
                      s.list_ephemeral_sessions(std::nullopt, true);
                      s.count_ephemeral_sessions();
                      s.ephemeral_session_state("session-A");
                      s.is_ephemeral_title_generated("session-A");
                      // This one changes a flag, yet it does not count as use of the session
                      // either.
                      s.mark_ephemeral_title_generated("session-A");
                      s.get_ephemeral_messages("session-A");
                      s.find_ephemeral_message("session-A", 0);
                    },
                    "session-A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EphemeralStoreTest, RestoringStoredIdInFullStoreReplacesWholeWithoutEviction) {
  // Both places are taken by A and B, so an insert wrongly treated as a new session would push one
  // of them out.
  EphemeralStore s(2, 50);
  store(s, "A");
  store(s, "B");
  // The edited title, the hidden mark and the title flag are set only so that the second insert
  // has something to clear.
  ASSERT_TRUE(s.update_ephemeral_session("A", "edited", true));
  s.mark_ephemeral_title_generated("A");
  const std::string first_created = s.get_ephemeral_session("A")->created_at;

  // Every value differs from the first insert, and the title is absent, so anything carried over
  // from the old A would show up below.
  s.insert_ephemeral_session("A", "p2", "/t/A2.jsonl", "claude_code", std::nullopt, 7, 700, true,
                             true, make_messages(0, 7));

  EXPECT_EQ(session_ids(s), (std::set<std::string>{"A", "B"}));
  const auto a = s.get_ephemeral_session("A");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is_hidden);
  EXPECT_FALSE(a->title_generated);
  EXPECT_FALSE(a->title.has_value());
  EXPECT_EQ(a->project_id, "p2");
  EXPECT_EQ(a->message_count, 7u);
  EXPECT_EQ(a->file_size, 700u);
  // Greater or equal, since both stamps may fall on the same clock reading.
  EXPECT_GE(a->created_at, first_created);
  expect_rfc3339_utc(a->created_at);
  EXPECT_EQ(s.get_ephemeral_messages("A").size(), 7u);
}

TEST(EphemeralStoreTest, ZeroMaxSessionsKeepsOne) {
  // A bound of zero works like a bound of one: A stays after its insert and goes only when B
  // arrives.
  EphemeralStore s(0, 50);
  store(s, "A");
  EXPECT_EQ(s.count_ephemeral_sessions(), 1u);
  store(s, "B");
  EXPECT_EQ(session_ids(s), (std::set<std::string>{"B"}));
}

// Eight threads store 200 ids each, 1600 distinct sessions for 4 places, so nearly every insert
// must also evict. Checking the count right after each insert catches a store that exceeds its
// bound even for a moment.
TEST(EphemeralStoreTest, ConcurrentStoresOfNewIdsNeverOverfill) {
  constexpr std::size_t kMax = 4;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  EphemeralStore s(kMax, 5);
  std::atomic<bool> overfilled{false};
  // Holds the threads until all eight have arrived, so that their inserts overlap instead of
  // running one thread after another.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        store(s, "t" + std::to_string(t) + "-" + std::to_string(i), "p1", make_messages(0, 2), 2);
        // The flag is only ever set, so a later count within the bound cannot hide an earlier
        // excess.
        if (s.count_ephemeral_sessions() > kMax) overfilled = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overfilled.load());
  EXPECT_EQ(s.count_ephemeral_sessions(), kMax);
  // Every kept session still has its list; evicted ones left none behind.
  std::size_t with_messages = 0;
  // Asks for each of the 1600 ids. Every session was stored with two messages, under the cap of 5,
  // so a non-empty list stands for a kept one and there must be exactly 4.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (!s.get_ephemeral_messages("t" + std::to_string(t) + "-" + std::to_string(i)).empty()) {
        ++with_messages;
      }
    }
  }
  EXPECT_EQ(with_messages, kMax);
}

// --- message bound ---

// Whether stored whole or appended, a session keeps its last messages up to
// the cap and counts them all.
TEST(EphemeralStoreTest, EveryWriteKeepsTheLastMessagesUpToTheCap) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::int64_t stored;
    // The size of each append, in messages, in the order they are made.
    std::vector<std::int64_t> appends;
    std::int64_t first_kept;  // the kept ones run from here to the last message
  };
  // The first kept number is the total less the cap, or 0 while the total is below the cap. A
  // store of 100 and five appends of 400 make 2100 messages, so 2050 to 2099 remain. With cap zero
  // the total of 5 + 3 + 4 = 12 is also the first kept number, which makes the expected list
  // empty.
  const Case cases[] = {
      {"stored over the cap", 50, 120, {}, 70},
      {"an append after a cut store", 50, 120, {30}, 100},
      {"appends larger than the cap", 50, 100, {400, 400, 400, 400, 400}, 2050},
      {"the cap reached across appends", 50, 10, {20, 30}, 10},
      {"below the cap", 50, 10, {20}, 0},
      {"cap zero", 0, 5, {3, 4}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EphemeralStore s(10, c.cap);
    store(s, "S", "p1", make_messages(0, c.stored), static_cast<std::uint64_t>(c.stored), 1000);
    std::int64_t next = c.stored;
    std::uint64_t size = 1000;
    for (std::int64_t n : c.appends) {
      // The size grows with every append, so the state check below passes only if the store took
      // over the size given last.
      size += 500;
      // The append returns the number of all messages so far, including those already cut away,
      // not the length of the kept list.
      EXPECT_EQ(s.append_ephemeral_messages("S", make_messages(next, n), size, false, false),
                static_cast<std::uint64_t>(next + n));
      next += n;
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t i = c.first_kept; i < next; ++i) expected.push_back(i);
    EXPECT_EQ(sequence_nums(s.get_ephemeral_messages("S")), expected);
    EXPECT_EQ(s.get_ephemeral_session("S")->message_count, static_cast<std::uint64_t>(next));
    // The greatest sequence comes from the kept list, so with cap zero it is -1 even though the
    // count is 12.
    EXPECT_EQ(start_numbers(s.ephemeral_session_state("S")),
              StartNumbers(static_cast<std::int64_t>(size), next,
                           expected.empty() ? -1 : expected.back()));
  }
}

// Flags are joined by "or": the second append passes false for code, yet the true of the first one
// stays. The error flag was false in every call and so remains false.
TEST(EphemeralStoreTest, AppendJoinsCodeAndErrorFlags) {
  EphemeralStore s(10, 50);
  store(s, "S", "p1", make_messages(0, 3), 3);
  s.append_ephemeral_messages("S", make_messages(3, 1), 200, true, false);
  s.append_ephemeral_messages("S", make_messages(4, 1), 300, false, false);
  const auto session = s.get_ephemeral_session("S");
  EXPECT_TRUE(session->has_code);
  EXPECT_FALSE(session->has_errors);
}

// A tail collected in batches keeps the run's last messages and makes only
// the last `cap` of each batch.
TEST(EphemeralStoreTest, MessageTailKeepsTheLastOfItsRun) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::size_t> batches;
    // Numbered over the whole run, not within a batch. It equals the sum of the batches when
    // nothing is kept.
    std::int64_t first_kept;
  };
  // Batches of 3, 4 and 9 make 16 messages, so a cap of 5 keeps 11 to 15. Batches of 2, 0, 6, 0
  // and 1 make 9 and keep 4 to 8, which takes messages from two batches across an empty one.
  const Case cases[] = {
      {"one batch below the cap", 5, {3}, 0},     {"one batch at the cap", 5, {5}, 0},
      {"batches crossing the cap", 5, {3, 4}, 2}, {"a batch larger than the cap", 5, {3, 4, 9}, 11},
      {"empty batches", 5, {2, 0, 6, 0, 1}, 4},   {"cap zero", 0, {3, 4}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageTail tail(c.cap);
    std::int64_t next = 0;
    for (std::size_t n : c.batches) {
      std::vector<std::size_t> made;
      // The callback gets an index within the batch, so the messages of earlier batches are added
      // to give the sequence number. Recording each index shows which messages were actually
      // built.
      tail.add(n, [&](std::size_t i) {
        made.push_back(i);
        return make_messages(next + static_cast<std::int64_t>(i), 1).front();
      });
      std::vector<std::size_t> last;
      // With a cap of 5, a batch of 9 may build only the indexes 4 to 8, once each and in rising
      // order. A batch of 3 builds all of its indexes, 0 to 2.
      for (std::size_t i = n > c.cap ? n - c.cap : 0; i < n; ++i) last.push_back(i);
      EXPECT_EQ(made, last);
      next += static_cast<std::int64_t>(n);
    }
    // The count covers the messages that were skipped without being built.
    EXPECT_EQ(tail.count(), static_cast<std::uint64_t>(next));
    std::vector<std::int64_t> expected;
    for (std::int64_t i = c.first_kept; i < next; ++i) expected.push_back(i);
    EXPECT_EQ(sequence_nums(tail.take()), expected);
  }
}

// Size and count come from the session itself and are reported even when no message is kept. Only
// the greatest sequence depends on the list and falls back to -1.
TEST(EphemeralStoreTest, StateOfSessionWithoutMessages) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::int64_t stored;
  };
  for (const Case& c : {Case{"no messages", 50, 0}, Case{"limit zero", 0, 5}}) {
    SCOPED_TRACE(c.name);
    EphemeralStore s(10, c.limit);
    // The count of 5 is passed in both cases, also where the list is empty, so the expected state
    // is the same for both.
    store(s, "S", "p1", make_messages(0, c.stored), 5, 321);
    EXPECT_EQ(start_numbers(s.ephemeral_session_state("S")), StartNumbers(321, 5, -1));
    EXPECT_TRUE(s.get_ephemeral_messages("S").empty());
  }
  EphemeralStore s(10, 50);
  EXPECT_EQ(start_numbers(s.ephemeral_session_state("unknown")), StartNumbers(0, 0, -1));
}

// The stored numbers are -5, -4 and -3, so the greatest is -3. The -1 reported for an empty list
// must not act as a lower limit here, or the result would be -1.
TEST(EphemeralStoreTest, MaxSequenceComparesSigned) {
  EphemeralStore s(10, 50);
  store(s, "S", "p1", make_messages(-5, 3), 3);
  EXPECT_EQ(s.ephemeral_session_state("S").max_sequence, -3);
}

// An append to an id without a session still keeps the messages but returns 0, as there is no
// session whose count could grow. Deleting the id reports false and leaves the list alone. The
// state then mixes both: size and count are 0, while the greatest sequence, 1, is read from the
// list.
TEST(EphemeralStoreTest, AppendToUnknownSessionLeavesOrphanList) {
  EphemeralStore s(10, 50);
  EXPECT_EQ(s.append_ephemeral_messages("ghost", make_messages(0, 2), 50, true, true), 0u);
  EXPECT_EQ(s.get_ephemeral_messages("ghost").size(), 2u);
  EXPECT_EQ(s.count_ephemeral_sessions(), 0u);
  EXPECT_FALSE(s.delete_ephemeral_session("ghost"));
  EXPECT_EQ(s.get_ephemeral_messages("ghost").size(), 2u);
  EXPECT_EQ(start_numbers(s.ephemeral_session_state("ghost")), StartNumbers(0, 0, 1));
  // The cap holds for such a list too.
  EXPECT_EQ(s.append_ephemeral_messages("ghost", make_messages(2, 60), 90, true, true), 0u);
  EXPECT_EQ(s.get_ephemeral_messages("ghost").size(), 50u);
  // 2 + 60 = 62 messages were appended, numbered 0 to 61, so the last 50 begin at 12.
  EXPECT_EQ(s.get_ephemeral_messages("ghost").front().sequence_num, 12);
}

TEST(EphemeralStoreTest, DeleteSessionRemovesItsMessages) {
  EphemeralStore s(10, 50);
  store(s, "S", "p1", make_messages(0, 3), 3);
  EXPECT_TRUE(s.delete_ephemeral_session("S"));
  EXPECT_FALSE(s.get_ephemeral_session("S"));
  EXPECT_TRUE(s.get_ephemeral_messages("S").empty());
  // The result tells whether a session was there, so a second delete reports false.
  EXPECT_FALSE(s.delete_ephemeral_session("S"));
}

TEST(EphemeralStoreTest, FindMessageTakesFirstMatch) {
  EphemeralStore s(10, 50);
  store(s, "S", "p1", make_messages(0, 3), 3);
  // Sequence 1 is now in the list twice. The changed preview tells the appended copy from the
  // stored one, which has to win.
  auto duplicate = make_messages(1, 1);
  duplicate[0].content_preview = "later";
  s.append_ephemeral_messages("S", duplicate, 100, false, false);

  const auto found = s.find_ephemeral_message("S", 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content_preview, "message 1");
  EXPECT_FALSE(s.find_ephemeral_message("S", 99));
  EXPECT_FALSE(s.find_ephemeral_message("unknown", 0));
}

// --- session listing, updates and title flags ---

TEST(EphemeralStoreTest, ListFiltersByProjectAndHiddenNewestFirst) {
  EphemeralStore s(10, 50);
  store(s, "old", "p1");
  store(s, "mid", "p2");
  store(s, "new", "p1");
  // Hiding a session of the other project lets the two filters be tested apart from each other.
  ASSERT_TRUE(s.update_ephemeral_session("mid", std::nullopt, true));

  auto ids = [](const std::vector<EphemeralSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session.id);
    return out;
  };
  // created_at texts have sub-second digits; equal stamps would have no order.
  const auto all = s.list_ephemeral_sessions(std::nullopt, true);
  ASSERT_EQ(all.size(), 3u);
  // Neighbours with equal stamps also pass this check, so it does not depend on how fine the clock
  // is.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.created_at > b.created_at;
  }));
  EXPECT_EQ(ids(s.list_ephemeral_sessions(std::nullopt, false)).size(), 2u);
  const auto p1 = ids(s.list_ephemeral_sessions(std::string("p1"), false));
  // Compared as a set, because the order of sessions with equal stamps is not fixed.
  EXPECT_EQ(std::set<std::string>(p1.begin(), p1.end()), (std::set<std::string>{"old", "new"}));
  EXPECT_TRUE(s.list_ephemeral_sessions(std::string("p2"), false).empty());
  EXPECT_EQ(ids(s.list_ephemeral_sessions(std::string("p2"), true)),
            (std::vector<std::string>{"mid"}));
  EXPECT_TRUE(s.list_ephemeral_sessions(std::string("none"), true).empty());
}

// An absent argument leaves its field as it is, so the title set by the first call survives the
// second, which only hides the session.
TEST(EphemeralStoreTest, UpdateSessionSetsGivenFieldsOnly) {
  EphemeralStore s(10, 50);
  store(s, "S");
  EXPECT_TRUE(s.update_ephemeral_session("S", "new title", std::nullopt));
  EXPECT_TRUE(s.update_ephemeral_session("S", std::nullopt, true));
  auto session = s.get_ephemeral_session("S");
  EXPECT_EQ(session->title, "new title");
  EXPECT_TRUE(session->is_hidden);

  // With nothing to set, the call still returns true. The result says whether the session exists,
  // not whether anything changed.
  EXPECT_TRUE(s.update_ephemeral_session("S", std::nullopt, std::nullopt));
  EXPECT_EQ(s.get_ephemeral_session("S")->title, "new title");
  EXPECT_FALSE(s.update_ephemeral_session("unknown", "x", false));
}

TEST(EphemeralStoreTest, TitleGeneratedFlag) {
  EphemeralStore s(10, 50);
  store(s, "S");
  EXPECT_FALSE(s.is_ephemeral_title_generated("S"));
  s.mark_ephemeral_title_generated("S");
  EXPECT_TRUE(s.is_ephemeral_title_generated("S"));
  // Marking an unknown id does nothing visible: the flag still reads false and, as the count
  // shows, no session is created.
  s.mark_ephemeral_title_generated("unknown");
  EXPECT_FALSE(s.is_ephemeral_title_generated("unknown"));
  EXPECT_EQ(s.count_ephemeral_sessions(), 1u);
}

// --- projects ---

TEST(EphemeralStoreTest, GetOrCreateProjectReusesFolder) {
  // The folder path alone identifies a project. The second call gets the same id back, and its
  // other name is ignored, so the project keeps the name "app".
  EphemeralStore s(10, 50);
  const std::string id = s.get_or_create_ephemeral_project("/w/-home-u-app", "app");
  EXPECT_EQ(s.get_or_create_ephemeral_project("/w/-home-u-app", "other name"), id);
  EXPECT_NE(s.get_or_create_ephemeral_project("/w/-home-u-lib", "lib"), id);

  const auto project = s.get_ephemeral_project(id);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "app");
  EXPECT_EQ(project->folder_path, "/w/-home-u-app");
  // Lower-case hyphenated version-4 UUID.
  ASSERT_EQ(id.size(), 36u);
  // Position 14 holds the version digit, the first of the third group. Position 19, the first of
  // the fourth group, holds the variant, which for this kind of UUID is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, [&] {
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());
  expect_rfc3339_utc(project->created_at);
}

TEST(EphemeralStoreTest, ConcurrentGetOrCreateMakesOneProjectPerFolder) {
  constexpr int kThreads = 8;
  constexpr int kFolders = 50;
  EphemeralStore s(10, 50);
  // Sized before the threads start, so each thread appends only to its own inner list and the
  // outer one never moves.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int f = 0; f < kFolders; ++f) {
        ids[t].push_back(
            s.get_or_create_ephemeral_project("/w/folder-" + std::to_string(f), "name"));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // 8 threads times 50 folders make 400 calls, but only 50 projects may come out of them.
  EXPECT_EQ(s.list_ephemeral_projects().size(), static_cast<std::size_t>(kFolders));
  // Every thread visits the folders in the same order, so the lists must be equal position by
  // position.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]);
  for (int f = 0; f < kFolders; ++f) {
    const auto found = s.find_ephemeral_project_by_path("/w/folder-" + std::to_string(f));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, ids[0][f]);
  }
}

TEST(EphemeralStoreTest, FindProjectByPathIsExact) {
  EphemeralStore s(10, 50);
  const std::string id = s.get_or_create_ephemeral_project("/w/App", "App");
  struct Case {
    const char* path;
    bool found;
  };
  // A path that differs only in case, a trailing slash or a trailing space is not found: paths are
  // not normalised before they are compared.
  for (const Case& c : {Case{"/w/App", true}, Case{"/w/app", false}, Case{"/w/App/", false},
                        Case{"/w/App ", false}, Case{"", false}}) {
    SCOPED_TRACE(c.path);
    const auto project = s.find_ephemeral_project_by_path(c.path);
    EXPECT_EQ(project.has_value(), c.found);
    if (project) {
      EXPECT_EQ(project->id, id);
    }
  }
}

TEST(EphemeralStoreTest, ListAndUpdateProjects) {
  EphemeralStore s(10, 50);
  const std::string b = s.get_or_create_ephemeral_project("/w/b", "beta");
  s.get_or_create_ephemeral_project("/w/a", "alpha");
  s.get_or_create_ephemeral_project("/w/c", "Gamma");

  // Lists the projects anew on each call and keeps the order returned by the store.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : s.list_ephemeral_projects()) out.push_back(p.name);
    return out;
  };
  // Sorted by the bytes of the name, so the capital G comes before the lower-case letters. The
  // order of creation was beta, alpha, Gamma.
  EXPECT_EQ(names(), (std::vector<std::string>{"Gamma", "alpha", "beta"}));

  EXPECT_TRUE(s.update_ephemeral_project(b, std::string("aardvark")));
  // Without a new name the call changes nothing but still returns true, since the project exists.
  EXPECT_TRUE(s.update_ephemeral_project(b, std::nullopt));
  EXPECT_EQ(s.get_ephemeral_project(b)->name, "aardvark");
  EXPECT_EQ(s.get_ephemeral_project(b)->folder_path, "/w/b");
  EXPECT_FALSE(s.update_ephemeral_project("unknown", std::string("x")));
  EXPECT_FALSE(s.get_ephemeral_project("unknown"));
}

// Deleting a project takes its sessions and their message lists along, while the other project and
// its session stay. An unknown id, or one already deleted, returns false and removes nothing.
TEST(EphemeralStoreTest, DeleteProjectRemovesOnlyItsSessions) {
  EphemeralStore s(10, 50);
  const std::string p1 = s.get_or_create_ephemeral_project("/w/one", "one");
  const std::string p2 = s.get_or_create_ephemeral_project("/w/two", "two");
  store(s, "a", p1, make_messages(0, 2), 2);
  store(s, "b", p1, make_messages(0, 2), 2);
  store(s, "c", p2, make_messages(0, 2), 2);

  EXPECT_FALSE(s.delete_ephemeral_project("unknown"));
  EXPECT_EQ(s.count_ephemeral_sessions(), 3u);
  EXPECT_EQ(s.list_ephemeral_projects().size(), 2u);

  EXPECT_TRUE(s.delete_ephemeral_project(p1));
  EXPECT_FALSE(s.get_ephemeral_project(p1));
  EXPECT_FALSE(s.find_ephemeral_project_by_path("/w/one"));
  EXPECT_EQ(session_ids(s), (std::set<std::string>{"c"}));
  EXPECT_TRUE(s.get_ephemeral_messages("a").empty());
  EXPECT_TRUE(s.get_ephemeral_messages("b").empty());
  EXPECT_EQ(s.get_ephemeral_messages("c").size(), 2u);
  EXPECT_TRUE(s.get_ephemeral_project(p2));
  EXPECT_FALSE(s.delete_ephemeral_project(p1));

  // The folder can get a fresh project afterwards.
  EXPECT_NE(s.get_or_create_ephemeral_project("/w/one", "one"), p1);
}

TEST(EphemeralStoreTest, EvictingSessionsLeavesProject) {
  // With room for one session, storing "b" evicts "a". Deleting "b" then leaves the project
  // without any session, and it must still be there.
  EphemeralStore s(1, 50);
  const std::string p = s.get_or_create_ephemeral_project("/w/one", "one");
  store(s, "a", p);
  store(s, "b", p);
  EXPECT_TRUE(s.get_ephemeral_project(p));
  EXPECT_TRUE(s.delete_ephemeral_session("b"));
  EXPECT_TRUE(s.get_ephemeral_project(p));
}

// --- conversion of parsed messages ---

TEST(EphemeralStoreTest, CloneParsedMessageCopiesColumnsAndUsesLineIndex) {
  // Fields get distinct values where their type allows it, so that two swapped columns, such as
  // the four token counts, would be noticed.
  model::ParsedMessage parsed;
  parsed.role = "assistant";
  parsed.content_preview = "preview";
  parsed.search_content = "full text";
  parsed.has_code = true;
  parsed.has_file_changes = true;
  parsed.tool_name = "Edit";
  parsed.tool_type = "use";
  parsed.tool_summary = "Edit a.cpp";
  parsed.byte_offset = 1234;
  parsed.byte_length = 56;
  parsed.input_tokens = 1;
  parsed.output_tokens = 2;
  parsed.cache_read_tokens = 3;
  parsed.cache_creation_tokens = 4;
  parsed.model = "model-x";
  parsed.timestamp = "2025-01-01T00:00:00Z";
  // The line index becomes the sequence number of the result.
  parsed.line_index = 17;

  // The comparison covers the message as a whole. The search text set above has no counterpart
  // among the expected values.
  EphemeralMessage expected;
  expected.sequence_num = 17;
  expected.role = "assistant";
  expected.content_preview = "preview";
  expected.has_code = true;
  expected.has_file_changes = true;
  expected.tool_name = "Edit";
  expected.tool_type = "use";
  expected.tool_summary = "Edit a.cpp";
  expected.byte_offset = 1234;
  expected.byte_length = 56;
  expected.input_tokens = 1;
  expected.output_tokens = 2;
  expected.cache_read_tokens = 3;
  expected.cache_creation_tokens = 4;
  expected.model = "model-x";
  expected.timestamp = "2025-01-01T00:00:00Z";
  EXPECT_EQ(clone_parsed_message(parsed), expected);
}

}  // namespace
}  // namespace ormelk::ephemeral
