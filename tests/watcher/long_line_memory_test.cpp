// The memory a very long transcript line costs: reading, parsing and storing
// a transcript with one line of tens of megabytes between ordinary ones holds
// at most about twice that line at any moment, with either store, whether
// the line is words or one word without a break (base64 text, which the
// full-text index splits into words), and keeps none of it once stored; an
// append of such a line or of many ordinary ones is read as frugally. Measured
// as the peak of the heap blocks of a megabyte or more that are alive at
// once, through the address sanitizer's allocation hooks (the tests' build);
// without them the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingest_support.hpp"
#include "runtime/runtime.hpp"
#include "watcher/file_event.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ORMELK_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORMELK_ALLOCATION_HOOKS 1
#endif
#endif

#if defined(ORMELK_ALLOCATION_HOOKS)
// The sanitizer runtime's allocation hooks (its allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace long_line_memory_test {

namespace fs = std::filesystem;
using namespace ormelk::testing::watch;
using ormelk::testing::TempDir;
namespace watcher = ormelk::watcher;

#if defined(ORMELK_ALLOCATION_HOOKS)

constexpr std::size_t kLargeBlock = 1u << 20;

// The large blocks allocated while counting and not freed yet (a fixed
// table: the hooks run inside the allocator and must not allocate), their
// bytes, and the most bytes alive at once.
struct Block {
  const volatile void* ptr;
  std::size_t size;
};
constexpr std::size_t kMaxBlocks = 4096;
Block blocks[kMaxBlocks];
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;
std::atomic<bool> counting{false};
std::size_t alive = 0;
std::size_t peak = 0;

struct TableGuard {
  TableGuard() {
    while (table_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TableGuard() { table_lock.clear(std::memory_order_release); }
};

void on_malloc(const volatile void* ptr, std::size_t size) {
  if (size < kLargeBlock || !counting.load(std::memory_order_relaxed)) return;
  TableGuard guard;
  for (Block& b : blocks) {
    if (b.ptr != nullptr) continue;
    b = {ptr, size};
    alive += size;
    if (alive > peak) peak = alive;
    return;
  }
}

void on_free(const volatile void* ptr) {
  if (!counting.load(std::memory_order_relaxed)) return;
  TableGuard guard;
  for (Block& b : blocks) {
    if (b.ptr != ptr) continue;
    alive -= b.size;
    b = {nullptr, 0};
    return;
  }
}

// Writes one user record line whose text is `bytes` long (words, or one
// word).
void write_long_record(std::ostream& out, const std::string& id, const std::string& uuid,
                       std::size_t bytes, bool one_word = false) {
  out << R"({"type":"user","sessionId":")" << id << R"(","uuid":")" << uuid
      << R"(","timestamp":"2026-02-10T22:00:05.000Z",)"
      << R"("message":{"role":"user","content":")";
  const std::string words =
      one_word ? "QUJDRA"
               : "parser session storage index query commit error watcher server memory ";
  std::string block;
  while (block.size() < (1u << 20)) block += words;
  std::size_t written = 0;
  while (written < bytes) {
    const std::size_t n = std::min(block.size(), bytes - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  out << "\"}}\n";
}

// The transcript: two ordinary user records, one whose text is `bytes`
// long (words, or one word), two more.
fs::path write_transcript(const fs::path& folder, const std::string& id, std::size_t bytes,
                          bool one_word) {
  fs::create_directories(folder);
  const fs::path file = folder / (id + ".jsonl");
  std::ofstream out(file, std::ios::binary);
  out << user_record(id, 1) << "\n" << user_record(id, 2) << "\n";
  write_long_record(out, id, "u-long", bytes, one_word);
  out << user_record(id, 3) << "\n" << user_record(id, 4) << "\n";
  return file;
}

// Installs the hooks, once for the process (each installation is called).
bool install_hooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

// Starts counting the large blocks alive.
void start_counting() {
  {
    TableGuard guard;
    for (Block& b : blocks) b = {nullptr, 0};
    alive = 0;
    peak = 0;
  }
  counting = true;
}

// Stops counting: the most bytes of large blocks alive at once meanwhile,
// and those still alive.
struct Counted {
  std::size_t most = 0;
  std::size_t kept = 0;
};
Counted stop_counting() {
  counting = false;
  TableGuard guard;
  return {peak, alive};
}

struct Shape {
  StoreKind store;
  bool one_word;
};

class LongLineMemory : public ::testing::TestWithParam<Shape> {};

TEST_P(LongLineMemory, PeakStaysWithinAboutTwiceTheLine) {
  ASSERT_TRUE(install_hooks());
  constexpr std::size_t kLine = 48u << 20;
  TempDir tmp;
  TestStore store(GetParam().store);
  EventLog events;
  const fs::path root = tmp / "projects";
  const std::string id = "f0000000-0000-4000-8000-00000000004c";
  const fs::path file = write_transcript(root / "-home-u-long", id, kLine, GetParam().one_word);

  watcher::WatcherState state;
  state.watch_roots["root"] = {root, "claude_code"};
  state.store = store.store();
  state.app_events = events.sender();
  auto shared = std::make_shared<const watcher::WatcherState>(std::move(state));
  ormelk::runtime::Runtime rt{2};

  start_counting();
  rt.block_on(watcher::process_file_event(file, shared));
  const auto [most, kept] = stop_counting();

  auto stored = store.read(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message_count, 5u);
  EXPECT_EQ(stored->file_size, fs::file_size(file));
  const double ratio = static_cast<double>(most) / static_cast<double>(kLine);
  RecordProperty("peak_over_line", std::to_string(ratio));
  EXPECT_LE(ratio, 2.5) << "large blocks alive at once: " << most << " bytes";
  EXPECT_LT(kept, kLine / 8) << "large blocks kept after the store: " << kept << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, LongLineMemory,
    ::testing::Values(Shape{StoreKind::Db, false}, Shape{StoreKind::Ephemeral, false},
                      Shape{StoreKind::Db, true}, Shape{StoreKind::Ephemeral, true}),
    [](const auto& info) {
      return std::string(info.param.store == StoreKind::Db ? "Db" : "Ephemeral") +
             (info.param.one_word ? "OneWord" : "Words");
    });

// Bytes appended to a stored transcript are read in pieces too, at start-up
// catch-up as at any change: one long line costs about twice its length,
// ordinary lines about two pieces, however many were appended.
class AppendMemory : public ::testing::TestWithParam<StoreKind> {};

TEST_P(AppendMemory, AppendedBytesAreReadInPieces) {
  ASSERT_TRUE(install_hooks());
  constexpr std::size_t kPiece = 2u << 20;
  struct Case {
    const char* name;
    std::size_t line;   // the text of each appended line
    std::size_t lines;  // how many
    std::size_t bound;  // of the large blocks alive at once
  };
  const Case cases[] = {
      {"one long line", 48u << 20, 1, (48u << 20) * 5 / 2},
      {"ordinary lines", 64u << 10, 512, 4 * kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TestStore store(GetParam());
    EventLog events;
    const fs::path root = tmp / "projects";
    const std::string id = "f0000000-0000-4000-8000-00000000004d";
    fs::create_directories(root / "-home-u-long");
    const fs::path file = root / "-home-u-long" / (id + ".jsonl");
    {
      std::ofstream out(file, std::ios::binary);
      out << user_record(id, 1) << "\n" << user_record(id, 2) << "\n";
    }
    watcher::WatcherState state;
    state.watch_roots["root"] = {root, "claude_code"};
    state.store = store.store();
    state.app_events = events.sender();
    state.piece_limits = {kPiece, kPiece};
    auto shared = std::make_shared<const watcher::WatcherState>(std::move(state));
    ormelk::runtime::Runtime rt{2};
    rt.block_on(watcher::process_file_event(file, shared));
    ASSERT_TRUE(store.read(id));
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      for (std::size_t i = 0; i < c.lines; ++i) {
        write_long_record(out, id, "u-appended-" + std::to_string(i), c.line);
      }
      out << user_record(id, 3) << "\n";
    }

    start_counting();
    rt.block_on(watcher::process_file_event(file, shared));
    const std::size_t most = stop_counting().most;

    auto stored = store.read(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message_count, 3u + c.lines);
    EXPECT_EQ(stored->messages.size(), 3u + c.lines);
    EXPECT_EQ(stored->file_size, fs::file_size(file));
    RecordProperty(std::string("peak_mib_") + (c.lines == 1 ? "long_line" : "ordinary_lines"),
                   std::to_string(most >> 20));
    EXPECT_LE(most, c.bound) << "large blocks alive at once: " << most << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, AppendMemory,
                         ::testing::Values(StoreKind::Db, StoreKind::Ephemeral),
                         [](const auto& info) {
                           return info.param == StoreKind::Db ? "Db" : "Ephemeral";
                         });

#else

TEST(LongLineMemory, PeakStaysWithinAboutTwiceTheLine) {
  GTEST_SKIP() << "needs the address sanitizer's allocation hooks (ORMELK_SANITIZE=ON)";
}

TEST(AppendMemory, AppendedBytesAreReadInPieces) {
  GTEST_SKIP() << "needs the address sanitizer's allocation hooks (ORMELK_SANITIZE=ON)";
}

#endif

}  // namespace long_line_memory_test
