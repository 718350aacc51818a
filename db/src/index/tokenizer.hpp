#pragma once

// The terms of a text, as the full-text index (index/text_index.hpp) sees them.
//
// A term is a run of letters and digits (Unicode general categories L and N), together with the
// combining marks (category M) that follow its characters, so accented letters written with a
// combining accent and the vowel signs of Indic scripts stay inside their word. Everything else
// (spaces, punctuation, symbols, the underscore, bytes that are not well-formed UTF-8)
// separates terms. Two refinements:
//   - Han ideographs and Hiragana, written without spaces between words, give one term per
//     character (with its marks), so a word inside a sentence of Chinese or Japanese is found.
//   - A run longer than kMaxTermBytes bytes (after folding) is skipped: it is an encoded blob,
//     not a word anyone searches for.
// Terms are case-folded: every letter or digit c becomes lower(upper(c)) under the C library's
// Unicode tables (C.UTF-8), which folds "Straße" and "STRASSE" apart but "ΣΊΣΥΦΟΣ", "σίσυφος"
// and "σίσυφοσ" together, and ASCII letters always. No other normalisation: a precomposed "é"
// and "e" + U+0301 are different terms.
//
// The Unicode categories come from PCRE2's tables (the same library the chunker matches with),
// read once per process into a table of the first four planes on first use (a few
// milliseconds); characters beyond them are classified one at a time.
//
// Every function here is safe on arbitrary bytes and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaradb {

inline constexpr std::size_t kMaxTermBytes = 255;

// Walks the terms of a text in order:
//   TermScanner scanner(text);
//   for (std::string_view term; scanner.next(term);) use(term);
// The scanner views `text`, which must outlive it.
class TermScanner {
 public:
  explicit TermScanner(std::string_view text) : text_(text) {}

  // Sets `term` to the next term and returns true, or returns false at the end of the text.
  // The view stays valid until the next call or the scanner's end.
  bool next(std::string_view& term);

 private:
  // Continues the term whose folded bytes so far are in folded_, from pos_.
  bool finish_slow(std::string_view& term);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string folded_;  // the current term when it differs from its bytes in the text
};

// Every term of `text`, in order (a convenience for tests and tools).
std::vector<std::string> tokenize(std::string_view text);

}  // namespace tessaradb
