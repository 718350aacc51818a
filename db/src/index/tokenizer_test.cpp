/*
 * Tests the tokenizer in three ways: a table of cases covering splitting, folding, marks, Han and
 * Hiragana, and ill-formed bytes; the skipping of terms over kMaxTermBytes; and a seeded random
 * run checking that terms from arbitrary bytes are non-empty, bounded, well-formed UTF-8, and
 * tokenize to themselves.
 */
#include "index/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace tessaradb {
namespace {

using Terms = std::vector<std::string>;

TEST(Tokenizer, SplitsAndFoldsAsDocumented) {
  struct Case {
    const char* name;
    std::string text;
    Terms terms;
  };
  const Case cases[] = {
      {"ascii words and punctuation", "Hello, World! it's v3.14", {"hello", "world", "it", "s", "v3", "14"}},
      {"underscore and symbols separate", "user_id=42 & a+b", {"user", "id", "42", "a", "b"}},
      {"latin accents fold", "ÉCOLE École école", {"école", "école", "école"}},
      {"sharp s has no single upper case", "Straße STRASSE", {"straße", "strasse"}},
      {"greek final sigma folds", "ΣΊΣΥΦΟΣ σίσυφος", {"σίσυφοσ", "σίσυφοσ"}},
      {"cyrillic", "Привет, МИР", {"привет", "мир"}},
      {"titlecase digraph", "ǅemal", {"ǆemal"}},
      {"deseret, past the first plane", "\U00010400\U00010401", {"\U00010428\U00010429"}},
      {"combining accent stays in its word", "cafe\u0301 ok", {"cafe\u0301", "ok"}},
      {"mark with no letter before it", "\u0301abc", {"abc"}},
      {"devanagari vowel signs and virama", "हिन्दी भाषा", {"हिन्दी", "भाषा"}},
      {"han: one term per ideograph", "中文搜索", {"中", "文", "搜", "索"}},
      {"hiragana apart, katakana together", "ひらがなカタカナ", {"ひ", "ら", "が", "な", "カタカナ"}},
      {"latin next to han", "abc中def", {"abc", "中", "def"}},
      {"other digits and numbers", "٣٤ Ⅻ x²", {"٣٤", "ⅻ", "x²"}},
      {"emoji and dashes separate", "ok🙂fine—done", {"ok", "fine", "done"}},
      {"ill-formed bytes separate", "ab\xFF" "cd\xC3(\xE2\x82 ef\xED\xA0\x80gh", {"ab", "cd", "ef", "gh"}},
      {"cut at the end of the text", "abc\xE2\x82", {"abc"}},
      {"empty and separators only", " \t.,;— ", {}},
  };
  // SCOPED_TRACE tags any failure with the case name, so one loop can report each failing row of
  // the table separately.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize(c.text), c.terms);
  }
}

TEST(Tokenizer, SkipsRunsLongerThanTheLimit) {
  const std::string fits(kMaxTermBytes, 'a');
  const std::string too_long(kMaxTermBytes + 1, 'b');
  // Upper-case 'C' folds to one-byte 'c', so this run is still 256 bytes after folding and must be
  // skipped too.
  const std::string long_upper(kMaxTermBytes + 1, 'C');
  // Two-byte letters: 128 of them are 256 bytes once folded.
  std::string long_accented;
  for (int i = 0; i < 128; ++i) long_accented += "É";
  // Only the run of exactly kMaxTermBytes and the short words survive; the 256-byte runs vanish
  // without splitting into pieces.
  EXPECT_EQ(tokenize(fits + " " + too_long + " x " + long_upper + " " + long_accented + " y"),
            (Terms{fits, "x", "y"}));
}

// Arbitrary bytes: no crash, and every term is well-formed, within the limit, and its own only
// term (folding and splitting are stable, so a query finds what the index stored).
TEST(Tokenizer, ArbitraryBytesGiveStableWellFormedTerms) {
  // A fixed seed makes a failing round reproducible from the round number in the trace.
  std::mt19937 rng{12345};
  // The pieces mix whole characters with cut sequences ("\xC3", "\xE2\x82", "\xF0\x9F") and a
  // character beyond the first four planes, which is classified one at a time.
  const std::vector<std::string> pieces = {"a", "Z", "9", " ", "_", "É", "ß", "Σ", "ς", "\u0301",
                                           "中", "ひ", "ア", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F",
                                           "🙂", "\xED\xA0\x80", "İ", "ǅ", "\U00010400", "\U000E0100"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Texts run from 0 to 39 pieces, so the empty text is covered.
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      // One step in four adds a random byte, so ill-formed UTF-8 also lands inside pieces.
      if (rng() % 4 == 0) {
        text.push_back(static_cast<char>(rng() & 0xFF));
      } else {
        text += pieces[rng() % pieces.size()];
      }
    }
    SCOPED_TRACE(round);
    for (const std::string& term : tokenize(text)) {
      ASSERT_FALSE(term.empty());
      ASSERT_LE(term.size(), kMaxTermBytes);
      ASSERT_TRUE(detail::is_valid_utf8(term)) << term;
      // Re-tokenizing a term must give exactly that term, so folding is idempotent and never
      // splits it further.
      ASSERT_EQ(tokenize(term), Terms{term});
    }
  }
}

}  // namespace
}  // namespace tessaradb
