#include "db/fts_tokenizer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace ormelk::db {
namespace {

// What the full-text index keeps of a word, and the bytes of a word folded
// to give that much (folding may shorten a word: accents are taken off).
constexpr int kKeptWordBytes = 32768;
constexpr int kKeptSource = 8 * kKeptWordBytes;

struct Module {
  fts5_tokenizer inner{};
  void* inner_context = nullptr;
  std::size_t piece = kTokenizerPiece;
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
};

int collect(void* context, int flags, const char* token, int size, int start, int end) {
  auto* piece = static_cast<Piece*>(context);
  const int kept = std::min(size, kKeptWordBytes);
  piece->words.push_back({piece->bytes.size(), kept, flags, start, end});
  piece->bytes.append(token, static_cast<std::size_t>(kept));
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
      : instance_(instance), flags_(flags), text_(text), size_(size) {}

  int run(void* context, Emit emit) {
    const int piece = static_cast<int>(std::min<std::size_t>(instance_.module->piece, 1u << 30));
    int at = 0;
    while (at < size_) {
      const int end = at + piece >= size_ ? size_ : character_start(text_, at, at + piece);
      Piece words;
      if (int rc = split(at, end, words); rc != SQLITE_OK) return rc;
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
      // One word fills the piece: find where it ends, keep what the index
      // keeps of it.
      int word_end = end;
      if (int rc = find_word_end(word_end); rc != SQLITE_OK) return rc;
      Piece head;
      if (last.size < kKeptWordBytes && end - at < kKeptSource) {
        // A piece smaller than what the index keeps: fold enough of the word.
        const int to =
            word_end - at <= kKeptSource ? word_end : character_start(text_, at, at + kKeptSource);
        if (int rc = split(at, to, head, /*first_only=*/true); rc != SQLITE_OK) return rc;
      }
      const Piece& kept = head.words.empty() ? words : head;
      const Word& w = kept.words.front();
      if (int rc = emit(context, w.flags, kept.bytes.data() + w.at, w.size, at, word_end);
          rc != SQLITE_OK) {
        return rc;
      }
      at = word_end;
    }
    return SQLITE_OK;
  }

 private:
  int split(int from, int to, Piece& out, bool first_only = false) {
    out.first_only = first_only;
    const int rc = instance_.module->inner.xTokenize(instance_.inner, &out, flags_, text_ + from,
                                                     to - from, collect);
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

  // `at` is inside a word that began before it; moves it to the word's end.
  int find_word_end(int& at) {
    const int piece = static_cast<int>(std::min<std::size_t>(instance_.module->piece, 1u << 30));
    while (at < size_) {
      const int end = at + piece >= size_ ? size_ : character_start(text_, at, at + piece);
      Piece first;
      if (int rc = split(at, end, first, /*first_only=*/true); rc != SQLITE_OK) return rc;
      if (first.words.empty() || first.words.front().start > 0) return SQLITE_OK;
      const Word& w = first.words.front();
      if (w.end < end - at || end == size_) {
        at += w.end;
        return SQLITE_OK;
      }
      at = end;  // the word fills this piece too
    }
    return SQLITE_OK;
  }

  const Instance& instance_;
  const int flags_;
  const char* const text_;
  const int size_;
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
             Emit emit) {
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

bool install_bounded_tokenizer(sqlite3* connection, std::size_t piece) {
  fts5_api* api = fts5_of(connection);
  if (api == nullptr) return false;
  auto module = std::make_unique<Module>();
  module->piece = std::max<std::size_t>(piece, 64);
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
