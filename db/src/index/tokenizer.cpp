#include "index/tokenizer.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <memory>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.hpp"

namespace tessaradb {

namespace {

// What a character does to a term.
enum CharClass : std::uint8_t {
  kSeparator = 0,
  kWord = 1,        // a letter or digit: starts or continues a term
  kMark = 2,        // a combining mark: continues a term, never starts one
  kIdeograph = 3,   // a Han or Hiragana letter: a term of its own
  kClassMask = 3,
  kFolds = 4,       // flag: the character's folded form differs from it
};

// Characters below this are classified by a table built once; the rest one at a time.
constexpr char32_t kTableEnd = 0x40000;

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code{pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr)};
  // The table's build runs each pattern over every character once: compiled, that takes a
  // few milliseconds instead of tens. Without JIT support pcre2_match interprets as before.
  if (code) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

// The Unicode properties the tokenizer needs, as PCRE2 knows them. The patterns are constant
// and valid; a PCRE2 built without Unicode support fails to compile them, and then every
// non-ASCII character separates terms (the ASCII table below does not depend on PCRE2).
struct Patterns {
  Code word = compile("[\\p{L}\\p{N}]+");
  Code mark = compile("\\p{M}+");
  Code ideograph = compile("[\\p{Han}\\p{Hiragana}]+");
};

// Calls f(first code point, end code point) for every maximal run of `subject` that `code`
// matches, where `subject` holds the code points starting at `base` one after the other and
// `starts[i]` is the byte offset of code point base + i (with one offset past the end).
template <typename F>
void for_each_run(const pcre2_code* code, const std::string& subject,
                  const std::vector<std::uint32_t>& starts, char32_t base, F&& f) {
  if (code == nullptr) return;
  MatchData data{pcre2_match_data_create_from_pattern(code, nullptr)};
  if (!data) return;
  PCRE2_SIZE from = 0;
  while (from < subject.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (rc < 0) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const auto first = std::lower_bound(starts.begin(), starts.end(), ovector[0]) - starts.begin();
    const auto last = std::lower_bound(starts.begin(), starts.end(), ovector[1]) - starts.begin();
    f(base + static_cast<char32_t>(first), base + static_cast<char32_t>(last));
    from = ovector[1] > ovector[0] ? ovector[1] : ovector[0] + 1;
  }
}

// The C library's Unicode case mappings, or none when the C.UTF-8 locale is missing (then only
// ASCII letters fold).
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

char32_t fold_with_locale(char32_t cp) {
  const locale_t locale = utf8_locale();
  if (locale == static_cast<locale_t>(0)) return cp;
  const wint_t upper = towupper_l(static_cast<wint_t>(cp), locale);
  return static_cast<char32_t>(towlower_l(upper, locale));
}

class CharTable {
 public:
  CharTable() : classes_(kTableEnd, kSeparator) {
    // Every scalar value from U+0080 to the table's end, one after the other, with the byte
    // offset of each, so a match's offsets map back to code points.
    std::string subject;
    std::vector<std::uint32_t> starts;
    subject.reserve(4 * kTableEnd);
    starts.reserve(kTableEnd + 1);
    constexpr char32_t kFirst = 0x80;
    for (char32_t cp = kFirst; cp < kTableEnd; ++cp) {
      starts.push_back(static_cast<std::uint32_t>(subject.size()));
      // Surrogates are not scalar values; U+FFFD stands in for them (it is a symbol, and its
      // own slot is classified separately).
      detail::append_utf8(subject, cp >= 0xD800 && cp <= 0xDFFF ? char32_t{0xFFFD} : cp);
    }
    starts.push_back(static_cast<std::uint32_t>(subject.size()));
    const Patterns patterns;
    const auto mark_runs = [&](const Code& code, std::uint8_t value) {
      for_each_run(code.get(), subject, starts, kFirst, [&](char32_t first, char32_t last) {
        for (char32_t cp = first; cp < last; ++cp) {
          if (cp < 0xD800 || cp > 0xDFFF) classes_[cp] = value;
        }
      });
    };
    mark_runs(patterns.word, kWord);
    mark_runs(patterns.mark, kMark);
    // Ideographs are letters first: only the word characters among the Han and Hiragana
    // script become terms of their own (not the radicals and symbols of those scripts).
    for_each_run(patterns.ideograph.get(), subject, starts, kFirst,
                 [&](char32_t first, char32_t last) {
                   for (char32_t cp = first; cp < last; ++cp) {
                     if (classes_[cp] == kWord) classes_[cp] = kIdeograph;
                   }
                 });
    for (char32_t cp = 0; cp < 0x80; ++cp) {
      const bool lower = cp >= 'a' && cp <= 'z', upper = cp >= 'A' && cp <= 'Z';
      const bool digit = cp >= '0' && cp <= '9';
      classes_[cp] = lower || upper || digit ? kWord : kSeparator;
      if (upper) {
        classes_[cp] |= kFolds;
        folds_.emplace_back(cp, cp + ('a' - 'A'));
      }
    }
    for (char32_t cp = kFirst; cp < kTableEnd; ++cp) {
      const std::uint8_t c = classes_[cp] & kClassMask;
      if (c != kWord && c != kIdeograph) continue;
      const char32_t folded = fold_with_locale(cp);
      if (folded != cp && is_scalar(folded)) {
        classes_[cp] |= kFolds;
        folds_.emplace_back(cp, folded);
      }
    }
  }

  std::uint8_t classify(char32_t cp) const {
    return cp < kTableEnd ? classes_[cp] : classify_slow(cp);
  }

  char32_t fold(char32_t cp) const {
    if (cp >= kTableEnd) return fold_slow(cp);
    const auto it = std::lower_bound(folds_.begin(), folds_.end(), std::pair{cp, char32_t{0}});
    return it != folds_.end() && it->first == cp ? it->second : cp;
  }

 private:
  static bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

  // Characters past the table (planes 4 to 16: unassigned but for tags, variation selectors
  // and private use) are rare enough to ask PCRE2 about each.
  std::uint8_t classify_slow(char32_t cp) const {
    if (!is_scalar(cp)) return kSeparator;
    std::string subject;
    detail::append_utf8(subject, cp);
    const std::vector<std::uint32_t> starts{0, static_cast<std::uint32_t>(subject.size())};
    std::uint8_t c = kSeparator;
    const auto found = [&](std::uint8_t value) {
      return [&c, value](char32_t, char32_t) { c = value; };
    };
    for_each_run(slow_patterns_.word.get(), subject, starts, cp, found(kWord));
    for_each_run(slow_patterns_.mark.get(), subject, starts, cp, found(kMark));
    if (c == kWord && fold_slow(cp) != cp) c |= kFolds;
    return c;
  }

  static char32_t fold_slow(char32_t cp) {
    const char32_t folded = fold_with_locale(cp);
    return is_scalar(folded) ? folded : cp;
  }

  std::vector<std::uint8_t> classes_;
  std::vector<std::pair<char32_t, char32_t>> folds_;  // sorted: ASCII first, then ascending
  Patterns slow_patterns_;
};

const CharTable& char_table() {
  static const CharTable table;
  return table;
}

// ASCII bytes need no table lookup beyond this one.
constexpr bool is_ascii_word(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z');
}
constexpr bool is_ascii_upper(unsigned char b) { return b >= 'A' && b <= 'Z'; }

}  // namespace

bool TermScanner::next(std::string_view& term) {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const auto lead = static_cast<unsigned char>(text_[pos_]);
    if (lead < 0x80) {
      if (!is_ascii_word(lead)) {
        ++pos_;
        continue;
      }
      // The common case: a run of ASCII letters and digits, viewed in place unless it holds an
      // upper-case letter.
      const std::size_t start = pos_;
      bool has_upper = false;
      unsigned char b = lead;
      while (is_ascii_word(b)) {
        has_upper |= is_ascii_upper(b);
        if (++pos_ == n) break;
        b = static_cast<unsigned char>(text_[pos_]);
      }
      const bool continues = pos_ < n && b >= 0x80;
      if (!has_upper && !continues) {
        if (pos_ - start > kMaxTermBytes) continue;
        term = text_.substr(start, pos_ - start);
        return true;
      }
      folded_.assign(text_.substr(start, pos_ - start));
      for (char& c : folded_) {
        if (is_ascii_upper(static_cast<unsigned char>(c))) c = static_cast<char>(c + ('a' - 'A'));
      }
      if (finish_slow(term)) return true;
      continue;
    }
    const detail::DecodedChar c = detail::decode_at(text_, pos_);
    const CharTable& table = char_table();
    const std::uint8_t cls = table.classify(c.code_point);
    pos_ += c.length;
    switch (cls & kClassMask) {
      case kWord:
        folded_.clear();
        detail::append_utf8(folded_, cls & kFolds ? table.fold(c.code_point) : c.code_point);
        if (finish_slow(term)) return true;
        continue;
      case kIdeograph: {
        folded_.clear();
        detail::append_utf8(folded_, cls & kFolds ? table.fold(c.code_point) : c.code_point);
        // Its marks stay with it.
        while (pos_ < n && static_cast<unsigned char>(text_[pos_]) >= 0x80) {
          const detail::DecodedChar m = detail::decode_at(text_, pos_);
          if ((table.classify(m.code_point) & kClassMask) != kMark) break;
          folded_.append(text_.substr(pos_, m.length));
          pos_ += m.length;
        }
        if (folded_.size() > kMaxTermBytes) continue;
        term = folded_;
        return true;
      }
      default:
        continue;  // a separator, or a mark with no letter before it
    }
  }
  return false;
}

bool TermScanner::finish_slow(std::string_view& term) {
  const std::size_t n = text_.size();
  const CharTable& table = char_table();
  while (pos_ < n) {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (!is_ascii_word(b)) break;
      folded_.push_back(static_cast<char>(is_ascii_upper(b) ? b + ('a' - 'A') : b));
      ++pos_;
      continue;
    }
    const detail::DecodedChar c = detail::decode_at(text_, pos_);
    const std::uint8_t cls = table.classify(c.code_point);
    const std::uint8_t kind = cls & kClassMask;
    if (kind == kWord) {
      detail::append_utf8(folded_, cls & kFolds ? table.fold(c.code_point) : c.code_point);
    } else if (kind == kMark) {
      folded_.append(text_.substr(pos_, c.length));
    } else {
      break;  // a separator, or an ideograph, which starts a term of its own
    }
    pos_ += c.length;
  }
  if (folded_.size() > kMaxTermBytes) return false;
  term = folded_;
  return true;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  TermScanner scanner(text);
  for (std::string_view term; scanner.next(term);) terms.emplace_back(term);
  return terms;
}

}  // namespace tessaradb
