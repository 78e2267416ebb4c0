// The word splitter of the full-text tables in bounded memory.
//
// SQLite's unicode61 splitter folds each word into a buffer of its own that
// doubles as the word grows and is kept for the life of the connection, so
// one word of hundreds of megabytes (base64 text without a break, say) costs
// that much again while the message is indexed and afterwards. The splitter
// installed here under the same name hands unicode61 a long text in pieces
// and gives exactly the words it would, with their offsets; of a word longer
// than a piece it keeps the first 32,768 bytes, all the full-text index
// keeps of any word.
#pragma once

#include <cstddef>
#include <functional>

struct sqlite3;

namespace ormelk::db {

// Bytes of text handed to unicode61 at a time.
inline constexpr std::size_t kTokenizerPiece = 1u << 20;

// Installs the splitter on `connection` as "unicode61" (and so under
// "porter unicode61"), before any full-text table of it is used. False when
// the library has no full-text module or refuses; the connection then keeps
// the plain one. `on_word`, when given, is called as each word unicode61
// gives of a piece is taken in (a seam for tests, which throw from it).
bool install_bounded_tokenizer(sqlite3* connection, std::size_t piece = kTokenizerPiece,
                               std::function<void()> on_word = {});

}  // namespace ormelk::db
