#include "db/fts_tokenizer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ormelk::db {
namespace {

// What the full-text index keeps of a word.
constexpr int kKeptWordBytes = 32768;

struct Module {
  fts5_tokenizer inner{};
  void* inner_context = nullptr;
  std::size_t piece = kTokenizerPiece;
  std::function<void()> on_word;
};

struct Instance {
  const Module* module = nullptr;
  Fts5Tokenizer* inner = nullptr;
};

struct Word {
  std::size_t at;  // in Piece::bytes
  int size;
  int flags;
  int start;  // offsets within the piece
  int end;
};

// The words of one piece, copied (the inner splitter reuses its buffer).
struct Piece {
  std::vector<Word> words;
  std::string bytes;
  bool first_only = false;
  const std::function<void()>* on_word = nullptr;
};

// Called by unicode61 inside SQLite's own frames, which nothing may unwind
// through: a failure (only an allocation can fail here) stops the split as
// SQLite's own out-of-memory.
int collect(void* context, int flags, const char* token, int size, int start, int end) noexcept {
  auto* piece = static_cast<Piece*>(context);
  try {
    if (*piece->on_word) (*piece->on_word)();
    const int kept = std::min(size, kKeptWordBytes);
    piece->words.push_back({piece->bytes.size(), kept, flags, start, end});
    piece->bytes.append(token, static_cast<std::size_t>(kept));
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return piece->first_only ? SQLITE_DONE : SQLITE_OK;
}

using Emit = int (*)(void*, int, const char*, int, int, int);

// A cut at `at` or before it that does not split a UTF-8 character.
int character_start(const char* text, int from, int at) {
  int cut = at;
  while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut > from ? cut : at;
}

class Splitter {
 public:
  Splitter(const Instance& instance, int flags, const char* text, int size)
      : instance_(instance),
        flags_(flags),
        text_(text),
        size_(size),
        piece_(static_cast<int>(std::min<std::size_t>(instance.module->piece, 1u << 30))) {}

  int run(void* context, Emit emit) {
    int at = 0;
    while (at < size_) {
      const int end = piece_end(at);
      Piece words;
      if (int rc = split(text_ + at, end - at, words); rc != SQLITE_OK) return rc;
      const bool cut = end < size_ && !words.words.empty() && words.words.back().end == end - at;
      if (!cut) {
        if (int rc = emit_all(words, words.words.size(), at, context, emit); rc != SQLITE_OK) {
          return rc;
        }
        at = end;
        continue;
      }
      const Word last = words.words.back();
      if (words.words.size() > 1 || last.start > 0) {
        // The last word may go on past the piece: it starts the next one.
        if (int rc = emit_all(words, words.words.size() - 1, at, context, emit); rc != SQLITE_OK) {
          return rc;
        }
        at += last.start;
        continue;
      }
      // One word fills the piece: follow it to its end, keeping what the
      // index keeps of it.
      std::string kept = std::move(words.bytes);
      int word_end = end;
      if (int rc = follow_word(at, word_end, kept); rc != SQLITE_OK) return rc;
      if (int rc =
              emit(context, last.flags, kept.data(), static_cast<int>(kept.size()), at, word_end);
          rc != SQLITE_OK) {
        return rc;
      }
      at = word_end;
    }
    return SQLITE_OK;
  }

 private:
  int piece_end(int at) const {
    return at + piece_ >= size_ ? size_ : character_start(text_, at, at + piece_);
  }

  int split(const char* from, int size, Piece& out, bool first_only = false) {
    out.first_only = first_only;
    out.on_word = &instance_.module->on_word;
    const int rc =
        instance_.module->inner.xTokenize(instance_.inner, &out, flags_, from, size, collect);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  int emit_all(const Piece& words, std::size_t count, int base, void* context, Emit emit) {
    for (std::size_t i = 0; i < count; ++i) {
      const Word& w = words.words[i];
      const int rc =
          emit(context, w.flags, words.bytes.data() + w.at, w.size, base + w.start, base + w.end);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }

  // The word that begins at `start` goes on to `at` at least, and `kept`
  // holds its folded bytes so far. Moves `at` to the word's end and adds
  // what the index keeps of the rest.
  //
  // unicode61 takes a character into a word once begun when it is a word
  // character, or one of the combining accents, which never begin one; a
  // piece handed over alone starts between words and would drop an accent
  // at its start and begin a new word after it. So each piece goes behind
  // the word's first character, which begins a word again just as here,
  // and what unicode61 takes into that word is what it takes into this one.
  int follow_word(int start, int& at, std::string& kept) {
    // The first character as unicode61 reads it: a lead byte and the
    // continuation bytes after it.
    int lead = 1;
    while (start + lead < size_ &&
           (static_cast<unsigned char>(text_[start + lead]) & 0xC0) == 0x80) {
      ++lead;
    }
    Piece alone;
    if (int rc = split(text_ + start, lead, alone, /*first_only=*/true); rc != SQLITE_OK) {
      return rc;
    }
    if (alone.words.empty()) return SQLITE_OK;
    const int lead_folded = alone.words.front().size;
    std::string behind;
    while (at < size_) {
      const int end = piece_end(at);
      behind.assign(text_ + start, static_cast<std::size_t>(lead));
      behind.append(text_ + at, static_cast<std::size_t>(end - at));
      Piece first;
      if (int rc = split(behind.data(), static_cast<int>(behind.size()), first,
                         /*first_only=*/true);
          rc != SQLITE_OK) {
        return rc;
      }
      if (first.words.empty() || first.words.front().start != 0) return SQLITE_OK;
      const Word& w = first.words.front();
      const std::size_t room = kKeptWordBytes - std::min<std::size_t>(kept.size(), kKeptWordBytes);
      if (w.size > lead_folded && room > 0) {
        kept.append(first.bytes, w.at + static_cast<std::size_t>(lead_folded),
                    std::min(static_cast<std::size_t>(w.size - lead_folded), room));
      }
      at += w.end - lead;
      if (at < end || end == size_) return SQLITE_OK;  // ends here, or with the text
    }
    return SQLITE_OK;
  }

  const Instance& instance_;
  const int flags_;
  const char* const text_;
  const int size_;
  const int piece_;
};

int create(void* context, const char** args, int count, Fts5Tokenizer** out) {
  const auto* module = static_cast<const Module*>(context);
  auto instance = std::unique_ptr<Instance>(new (std::nothrow) Instance{module, nullptr});
  if (!instance) return SQLITE_NOMEM;
  const int rc = module->inner.xCreate(module->inner_context, args, count, &instance->inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(instance.release());
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer) {
  auto* instance = reinterpret_cast<Instance*>(tokenizer);
  instance->module->inner.xDelete(instance->inner);
  delete instance;
}

int tokenize(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int size,
             Emit emit) noexcept {
  const auto* instance = reinterpret_cast<const Instance*>(tokenizer);
  // Queries are short, and a text within one piece costs no more than it is.
  if ((flags & FTS5_TOKENIZE_QUERY) != 0 || size < 0 ||
      static_cast<std::size_t>(size) <= instance->module->piece) {
    return instance->module->inner.xTokenize(instance->inner, context, flags, text, size, emit);
  }
  try {
    return Splitter(*instance, flags, text, size).run(context, emit);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
}

void free_module(void* context) { delete static_cast<Module*>(context); }

fts5_api* fts5_of(sqlite3* connection) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

bool install_bounded_tokenizer(sqlite3* connection, std::size_t piece,
                               std::function<void()> on_word) {
  fts5_api* api = fts5_of(connection);
  if (api == nullptr) return false;
  auto module = std::make_unique<Module>();
  module->piece = std::max<std::size_t>(piece, 64);
  module->on_word = std::move(on_word);
  if (api->xFindTokenizer(api, "unicode61", &module->inner_context, &module->inner) != SQLITE_OK) {
    return false;
  }
  fts5_tokenizer ours{create, destroy, tokenize};
  Module* raw = module.release();
  if (api->xCreateTokenizer(api, "unicode61", raw, &ours, free_module) != SQLITE_OK) {
    free_module(raw);
    return false;
  }
  return true;
}

}  // namespace ormelk::db
