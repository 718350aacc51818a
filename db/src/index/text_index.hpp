#pragma once

// TextIndex: a BM25 full-text index over the content of memories, structurally shared like the
// rest of the state.
//
// Documents are memory ids with the terms of their content (index/tokenizer.hpp). A search
// scores every document holding at least one of the query's distinct terms with
//
//   score(d) = sum over the query's distinct terms t present in d of
//              idf(t) * tf(t, d) * (k1 + 1) / (tf(t, d) + k1 * (1 - b + b * |d| / avgdl))
//   idf(t)   = ln(1 + (N - df(t) + 0.5) / (df(t) + 0.5))
//
// with k1 = 1.2, b = 0.75, tf the term's count in d, |d| the number of terms of d (repeats
// included), N the number of documents, avgdl their mean length and df(t) the number of
// documents holding t. The idf is never negative, so a term common to most documents still
// adds a little. A text with no terms is not a document: it counts in neither N nor avgdl.
// Scores are single-precision; each document's sum is taken over the query's terms in
// ascending byte order, so a document scores the same bits whichever path (scan or candidate
// set) found it and however the index was built.
//
// Copying a TextIndex costs a few reference counts and behaves as a deep copy. Writing costs
// what the document touches: putting or erasing a document with T distinct terms copies the
// path to each of those T terms in the dictionary and to the document's place in each of their
// posting lists (a bounded number of small nodes each, never a whole list), so its cost grows
// with T and only logarithmically with the index. When no other copy shares the touched nodes
// (building an index that nobody has copied yet), they are changed in place.
//
// Thread-safety: like any value type. Several threads may read one TextIndex at once (search
// and the other const members do not write), and different copies may be used by different
// threads at the same time, one of them writing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"
#include "index/search_hit.hpp"

namespace tessaradb {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

// The distinct terms of one text with their counts, in order of first appearance, and the
// text's length in terms. Tokenizing apart from the index lets a caller do it outside a lock or
// on several threads, and hand the result to TextIndex::put.
class DocumentTerms {
 public:
  DocumentTerms() = default;
  explicit DocumentTerms(std::string_view text) { assign(text); }

  // Makes these the terms of `text`, reusing the memory already held.
  void assign(std::string_view text);

  std::size_t size() const noexcept { return terms_.size(); }  // distinct terms
  bool empty() const noexcept { return terms_.empty(); }
  // Number of terms, repeats included (saturates at 2^32 - 1).
  std::uint32_t length() const noexcept { return length_; }
  std::string_view term(std::size_t i) const {
    return std::string_view(bytes_).substr(terms_[i].offset, terms_[i].size);
  }
  std::uint32_t count(std::size_t i) const { return terms_[i].count; }
  // The term's 64-bit hash, as the index keys its dictionary by.
  std::uint64_t hash(std::size_t i) const { return terms_[i].hash; }

 private:
  struct Term {
    std::uint64_t hash;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t count;
  };
  std::string bytes_;  // the distinct terms, one after the other
  std::vector<Term> terms_;
  std::uint32_t length_ = 0;
};

// Decides whether a document may be returned. Called only for documents that hold a query term
// and could still enter the results, never after top_k better ones are known.
using TextIdFilter = std::function<bool(MemoryId)>;

class TextIndex {
 public:
  TextIndex() = default;

  // The index of `documents`, (id, text) pairs with distinct ids in any order (ascending is
  // cheapest), as if each had been put into an empty index. Tokenizes on the data-parallel pool
  // (index/parallel_pool.hpp) a batch at a time and gathers each term's postings before building
  // its list, so the dictionary is walked once a term rather than once a posting: the way to
  // build the index of a whole state, e.g. at open. The views must stay valid during the call.
  // Once `*stop` is set (checked between batches) it returns nothing: nobody wants the index.
  static std::optional<TextIndex> build(
      std::span<const std::pair<MemoryId, std::string_view>> documents,
      const std::atomic<bool>* stop);
  static TextIndex build(std::span<const std::pair<MemoryId, std::string_view>> documents) {
    return *build(documents, nullptr);
  }

  // Makes `text` the content of `id`, replacing what `id` had. A text with no terms removes
  // `id` (it is then no document). Cost: what the old and the new terms touch (see above).
  void put(MemoryId id, std::string_view text) { put(id, DocumentTerms(text)); }
  void put(MemoryId id, const DocumentTerms& terms);

  // Removes `id`. Returns false (and changes nothing) when it is no document.
  bool erase(MemoryId id);

  bool contains(MemoryId id) const { return docs_.contains(id.value); }
  // N: documents with at least one term.
  std::size_t document_count() const noexcept { return docs_.size(); }
  // Sum of the documents' lengths in terms.
  std::uint64_t total_length() const noexcept { return total_length_; }
  // Distinct terms held by at least one document.
  std::size_t term_count() const noexcept { return term_count_; }
  // Documents holding `term`, a term as the tokenizer produces it (folded); 0 for any other.
  std::size_t document_frequency(std::string_view term) const;
  // The number of terms of document `id`, 0 when it is no document.
  std::uint32_t document_length(MemoryId id) const;

  // The `top_k` best documents for the terms of `query`, best first: higher score first, then
  // ascending id. Only documents holding at least one query term are returned, and with
  // `accept` only those it accepts. Returns nothing for top_k 0 or a query without terms.
  // Cost: proportional to the postings of the query's terms (the documents holding them), plus
  // one `accept` call per document that could still enter the results. Allocates nothing that
  // grows with top_k beyond the documents that match.
  SearchHits search(std::string_view query, std::size_t top_k,
                    const TextIdFilter& accept = {}) const;

  // As search, but scores only `candidates` (in any order; duplicates and ids that are no
  // document are ignored). For a selective filter that already knows its few matches: the cost
  // is that of looking up each candidate in the query terms' posting lists, independent of how
  // many other documents hold the terms.
  SearchHits search_among(std::string_view query, std::size_t top_k,
                          std::span<const MemoryId> candidates) const;

  // The BM25 score `id` gets for `query`: 0 when it holds none of the query's terms or is no
  // document. The same value search() would report for it.
  float score(std::string_view query, MemoryId id) const;

  struct TermEntry;
  struct Bucket;
  struct Document;

 private:
  struct QueryTerm;
  class Builder;
  const TermEntry* find_term(std::string_view term) const;
  std::vector<QueryTerm> query_terms(std::string_view query) const;
  void add(MemoryId id, const DocumentTerms& terms);
  void remove(MemoryId id, const Document& doc);

  // Dictionary: the entries of the terms whose hash has the same top kDictionaryBits, keyed
  // by those bits.
  PersistentMap<std::shared_ptr<Bucket>> dictionary_;
  // Every document's length and the dictionary references of its terms, for removal.
  PersistentMap<std::shared_ptr<const Document>> docs_;
  std::uint64_t total_length_ = 0;
  std::size_t term_count_ = 0;
  std::uint64_t next_term_serial_ = 0;
};

}  // namespace tessaradb
