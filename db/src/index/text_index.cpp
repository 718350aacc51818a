#include "index/text_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "index/exact_scan.hpp"
#include "index/parallel_pool.hpp"
#include "index/tokenizer.hpp"

namespace tessaradb {

namespace {

// The dictionary is keyed by the top bits of a term's hash: at most 2^24 buckets, so the trie
// is at most four levels deep and a bucket rarely holds more than one term.
constexpr unsigned kDictionaryBits = 24;
// A document refers to each of its terms by the term's bucket and a serial number that tells
// it apart from the other terms of that bucket (never reused, 2^40 of them).
constexpr unsigned kSerialBits = 40;
constexpr std::uint64_t kSerialMask = (std::uint64_t{1} << kSerialBits) - 1;
// Long posting lists are cut by id into blocks of 128 ids each, so that a write copies one
// block (and the short path above it) and a search adds a block's scores in a small array.
constexpr unsigned kBlockBits = 7;
constexpr std::uint64_t kBlockMask = (std::uint64_t{1} << kBlockBits) - 1;
// A list of at most this many postings is one small sorted array (most terms are rare).
constexpr std::size_t kSmallMax = 32;
// A term's count in one document is kept in 25 bits: a count beyond 33 million (a document of
// one word repeated that often) scores as that many, which BM25's saturation makes the same
// score to seven digits.
constexpr std::uint32_t kMaxCount = (std::uint32_t{1} << (32 - kBlockBits)) - 1;

// 64-bit FNV-1a, finished with a mixer so that the top bits (the dictionary key) depend on
// every byte.
std::uint64_t term_hash(std::string_view term) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : term) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

std::uint64_t dictionary_key(std::string_view term) {
  return term_hash(term) >> (64 - kDictionaryBits);
}

// An open-addressing table of indexes into a caller's array of hashed items, each stored plus
// one (0 marks an empty slot), grown to stay at most half full.
template <typename Index>
class IndexTable {
 public:
  // Uses `storage` (whose capacity it reuses) for a table of `size` empty slots, a power of two.
  IndexTable(std::vector<Index>& storage, std::size_t size) : slots_(storage) {
    slots_.assign(size, 0);
  }

  // The slot of the item with hash `h` that `matches(index)` accepts, or the empty slot where
  // such an item goes.
  template <typename Matches>
  Index& find(std::uint64_t h, Matches&& matches) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0 || matches(static_cast<std::size_t>(slots_[s] - 1))) return slots_[s];
    }
  }

  // Puts the item of index `count - 1` into `slot`, an empty slot that find() returned;
  // `hash_of(i)` gives item i's hash when the table grows.
  template <typename HashOf>
  void fill(Index& slot, std::size_t count, HashOf&& hash_of) {
    slot = static_cast<Index>(count);
    if (count * 2 <= slots_.size()) return;
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t s = hash_of(i) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<Index>(i + 1);
    }
  }

 private:
  std::vector<Index>& slots_;
};

// `slot`'s object, made private to this copy first: changed in place when nothing else holds
// it, copied otherwise (and created when empty). As in PersistentMap, use_count() == 1 means
// only our own private path holds it; the fence orders our writes after the release of the
// last other reference.
template <typename T>
T& own(std::shared_ptr<T>& slot) {
  if (!slot) {
    slot = std::make_shared<T>();
  } else if (slot.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    slot = std::make_shared<T>(*slot);
  }
  return *slot;
}

}  // namespace

namespace detail {

// As own(), for a vector about to grow by `extra`: a copy gets the room up front, so the write
// that follows does not allocate a second time.
template <typename T>
std::vector<T>& own_vector(std::shared_ptr<std::vector<T>>& slot, std::size_t extra) {
  if (slot && slot.use_count() > 1) {
    auto copy = std::make_shared<std::vector<T>>();
    copy->reserve(slot->size() + extra);
    copy->assign(slot->begin(), slot->end());
    slot = std::move(copy);
    return *slot;
  }
  return own(slot);
}

struct Posting {
  std::uint64_t id;
  std::uint32_t count;
  std::uint32_t length;  // of the document, so scoring needs no lookup
};

// A posting inside a block: the id's low bits and the count share one word.
struct PackedPosting {
  std::uint32_t length;
  std::uint32_t count_offset;  // count << kBlockBits | (id & kBlockMask)

  std::uint32_t offset() const { return count_offset & kBlockMask; }
  std::uint32_t count() const { return count_offset >> kBlockBits; }
};

inline PackedPosting pack(std::uint64_t id, std::uint32_t count, std::uint32_t length) {
  return {length, count << kBlockBits | static_cast<std::uint32_t>(id & kBlockMask)};
}

// The postings of one block of 128 ids, in ascending id.
using PostingBlock = std::vector<PackedPosting>;

// The place of `id` in a block's postings (its posting, or where it would go).
template <typename Vector>
auto find_in_block(Vector& list, std::uint64_t id) {
  const auto offset = static_cast<std::uint32_t>(id & kBlockMask);
  return std::lower_bound(list.begin(), list.end(), offset,
                          [](const PackedPosting& p, std::uint32_t v) { return p.offset() < v; });
}

// The postings of one term: a small sorted array while it is short, blocks keyed by id >> 7
// once it has been longer than kSmallMax.
struct PostingList {
  std::uint64_t df = 0;
  std::shared_ptr<std::vector<Posting>> small;  // in use while `blocks` is empty
  PersistentMap<std::shared_ptr<PostingBlock>> blocks;

  void insert(std::uint64_t id, std::uint32_t count, std::uint32_t length) {
    ++df;
    if (blocks.empty()) {
      if (!small || small->size() < kSmallMax) {
        std::vector<Posting>& list = own_vector(small, 1);
        const Posting posting{id, count, length};
        if (list.empty() || list.back().id < id) {
          list.push_back(posting);  // ids mostly arrive in ascending order
        } else {
          list.insert(std::lower_bound(list.begin(), list.end(), id,
                                       [](const Posting& p, std::uint64_t v) { return p.id < v; }),
                      posting);
        }
        return;
      }
      for (const Posting& p : *small) insert_in_block(p.id, p.count, p.length);
      small.reset();
    }
    insert_in_block(id, count, length);
  }

  void erase(std::uint64_t id) {
    --df;
    if (blocks.empty()) {
      std::vector<Posting>& list = own_vector(small, 0);
      const auto it = std::lower_bound(list.begin(), list.end(), id,
                                       [](const Posting& p, std::uint64_t v) { return p.id < v; });
      assert(it != list.end() && it->id == id);
      list.erase(it);
      return;
    }
    std::shared_ptr<PostingBlock>* slot = blocks.find_mut(id >> kBlockBits);
    assert(slot != nullptr);
    std::vector<PackedPosting>& list = own_vector(*slot, 0);
    const auto it = find_in_block(list, id);
    assert(it != list.end() && it->offset() == (id & kBlockMask));
    list.erase(it);
    if (list.empty()) blocks.erase(id >> kBlockBits);
  }

  // The count of `id` in this term's postings, 0 when absent.
  std::uint32_t count_of(std::uint64_t id) const {
    if (blocks.empty()) {
      if (!small) return 0;
      const auto it = std::lower_bound(small->begin(), small->end(), id,
                                       [](const Posting& p, std::uint64_t v) { return p.id < v; });
      return it != small->end() && it->id == id ? it->count : 0;
    }
    const std::shared_ptr<PostingBlock>* block = blocks.find(id >> kBlockBits);
    if (block == nullptr) return 0;
    const auto it = find_in_block(**block, id);
    return it != (*block)->end() && it->offset() == (id & kBlockMask) ? it->count() : 0;
  }

 private:
  void insert_in_block(std::uint64_t id, std::uint32_t count, std::uint32_t length) {
    std::vector<PackedPosting>& list = own_vector(blocks.get_or_insert(id >> kBlockBits), 1);
    list.insert(find_in_block(list, id), pack(id, count, length));
  }
};

}  // namespace detail

namespace {

using detail::PackedPosting;
using detail::Posting;
using detail::PostingBlock;
using detail::PostingList;
using detail::pack;

// BM25's length normalisation for one search: k1 * (1 - b) and k1 * b / avgdl.
struct Norms {
  float base;
  float scale;
};

// One query term's share of a document's score. Every path scores through this function, so a
// document gets the same bits however it was found.
inline float contribution(float weight, std::uint32_t count, std::uint32_t length,
                          const Norms& norms) {
  const float tf = static_cast<float>(count);
  return weight * tf / (tf + norms.base + norms.scale * static_cast<float>(length));
}

}  // namespace

struct TextIndex::TermEntry {
  std::string term;
  std::uint64_t serial = 0;
  detail::PostingList postings;
};

struct TextIndex::Bucket {
  std::vector<TermEntry> entries;
};

struct TextIndex::Document {
  std::uint32_t length = 0;
  std::vector<std::uint64_t> terms;  // dictionary key << kSerialBits | serial, one a term
};

struct TextIndex::QueryTerm {
  const TermEntry* entry;
  float weight;  // idf * (k1 + 1)
};

void DocumentTerms::assign(std::string_view text) {
  bytes_.clear();
  terms_.clear();
  // Repeats are counted through a small table of indexes into terms_, in storage that each
  // thread reuses from one text to the next.
  thread_local std::vector<std::uint32_t> storage;
  IndexTable<std::uint32_t> table(storage, 64);
  std::size_t tokens = 0;
  TermScanner scanner(text);
  for (std::string_view term; scanner.next(term);) {
    ++tokens;
    const std::uint64_t h = term_hash(term);
    std::uint32_t& slot = table.find(
        h, [&](std::size_t i) { return terms_[i].hash == h && this->term(i) == term; });
    if (slot != 0) {
      ++terms_[slot - 1].count;
      continue;
    }
    terms_.push_back({h, static_cast<std::uint32_t>(bytes_.size()),
                      static_cast<std::uint32_t>(term.size()), 1});
    bytes_.append(term);
    table.fill(slot, terms_.size(), [&](std::size_t i) { return terms_[i].hash; });
  }
  // A content of more than 2^32 bytes cannot reach here (records are refused well before), but
  // the length saturates rather than wraps all the same.
  length_ = static_cast<std::uint32_t>(
      std::min<std::size_t>(tokens, std::numeric_limits<std::uint32_t>::max()));
}

void TextIndex::put(MemoryId id, const DocumentTerms& terms) {
  if (const auto* old = docs_.find(id.value)) {
    const std::shared_ptr<const Document> keep = *old;  // erased from docs_ in remove()
    remove(id, *keep);
  }
  if (!terms.empty()) add(id, terms);
}

bool TextIndex::erase(MemoryId id) {
  const auto* old = docs_.find(id.value);
  if (old == nullptr) return false;
  const std::shared_ptr<const Document> keep = *old;
  remove(id, *keep);
  return true;
}

void TextIndex::add(MemoryId id, const DocumentTerms& terms) {
  auto doc = std::make_shared<Document>();
  doc->length = terms.length();
  doc->terms.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view term = terms.term(i);
    const std::uint64_t key = terms.hash(i) >> (64 - kDictionaryBits);
    Bucket& bucket = own(dictionary_.get_or_insert(key));
    auto entry = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                              [term](const TermEntry& e) { return e.term == term; });
    if (entry == bucket.entries.end()) {
      bucket.entries.push_back(TermEntry{std::string(term), next_term_serial_++ & kSerialMask, {}});
      entry = bucket.entries.end() - 1;
      ++term_count_;
    }
    entry->postings.insert(id.value, std::min(terms.count(i), kMaxCount), terms.length());
    doc->terms.push_back(key << kSerialBits | entry->serial);
  }
  total_length_ += doc->length;
  docs_.insert_or_assign(id.value, std::move(doc));
}

void TextIndex::remove(MemoryId id, const Document& doc) {
  for (const std::uint64_t ref : doc.terms) {
    const std::uint64_t key = ref >> kSerialBits, serial = ref & kSerialMask;
    std::shared_ptr<Bucket>* slot = dictionary_.find_mut(key);
    assert(slot != nullptr);
    Bucket& bucket = own(*slot);
    const auto entry = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                                    [serial](const TermEntry& e) { return e.serial == serial; });
    assert(entry != bucket.entries.end());
    entry->postings.erase(id.value);
    if (entry->postings.df == 0) {
      bucket.entries.erase(entry);
      --term_count_;
      if (bucket.entries.empty()) dictionary_.erase(key);
    }
  }
  total_length_ -= doc.length;
  docs_.erase(id.value);
}

// Gathers the postings of every term of a batch of documents, then builds each term's list and
// dictionary entry once.
class TextIndex::Builder {
 public:
  void add(MemoryId id, const DocumentTerms& terms) {
    auto doc = std::make_shared<Document>();
    doc->length = terms.length();
    doc->terms.reserve(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::uint64_t h = terms.hash(i);
      const std::uint64_t serial = find_or_add(h, terms.term(i));
      terms_[serial].postings.push_back(
          {id.value, std::min(terms.count(i), kMaxCount), terms.length()});
      doc->terms.push_back((h >> (64 - kDictionaryBits)) << kSerialBits | serial);
    }
    if (terms.empty()) return;
    index_.total_length_ += doc->length;
    const bool is_new = index_.docs_.insert_or_assign(id.value, std::move(doc));
    assert(is_new && "TextIndex::build takes distinct ids");
    (void)is_new;
  }

  TextIndex finish() && {
    for (std::size_t serial = 0; serial < terms_.size(); ++serial) {
      Gathered& g = terms_[serial];
      const auto by_id = [](const Posting& a, const Posting& b) { return a.id < b.id; };
      if (!std::is_sorted(g.postings.begin(), g.postings.end(), by_id)) {
        std::sort(g.postings.begin(), g.postings.end(), by_id);
      }
      PostingList list;
      list.df = g.postings.size();
      if (g.postings.size() <= kSmallMax) {
        list.small = std::make_shared<std::vector<Posting>>(std::move(g.postings));
      } else {
        for (std::size_t i = 0; i < g.postings.size();) {
          const std::uint64_t block = g.postings[i].id >> kBlockBits;
          auto postings = std::make_shared<PostingBlock>();
          for (; i < g.postings.size() && g.postings[i].id >> kBlockBits == block; ++i) {
            const Posting& p = g.postings[i];
            postings->push_back(pack(p.id, p.count, p.length));
          }
          list.blocks.insert_or_assign(block, std::move(postings));
        }
        std::vector<Posting>().swap(g.postings);
      }
      Bucket& bucket = own(index_.dictionary_.get_or_insert(g.hash >> (64 - kDictionaryBits)));
      bucket.entries.push_back(TermEntry{std::move(g.term), serial, std::move(list)});
    }
    index_.term_count_ = terms_.size();
    index_.next_term_serial_ = terms_.size();
    return std::move(index_);
  }

 private:
  struct Gathered {
    std::uint64_t hash;
    std::string term;
    std::vector<Posting> postings;
  };

  // The serial of `term` (its index in terms_), added when new.
  std::uint64_t find_or_add(std::uint64_t h, std::string_view term) {
    std::size_t& slot =
        slots_.find(h, [&](std::size_t i) { return terms_[i].hash == h && terms_[i].term == term; });
    if (slot != 0) return slot - 1;
    terms_.push_back({h, std::string(term), {}});
    slots_.fill(slot, terms_.size(), [&](std::size_t i) { return terms_[i].hash; });
    return terms_.size() - 1;
  }

  TextIndex index_;
  std::vector<Gathered> terms_;
  std::vector<std::size_t> storage_;
  IndexTable<std::size_t> slots_{storage_, 1024};
};

std::optional<TextIndex> TextIndex::build(
    std::span<const std::pair<MemoryId, std::string_view>> documents,
    const std::atomic<bool>* stop) {
  // Tokenizing is most of the work and runs on every thread of the pool; gathering is cheap
  // and follows on this thread, a batch at a time so the tokenized batch stays small.
  constexpr std::size_t kBatch = 4096;
  detail::DataParallelPool& pool = detail::DataParallelPool::instance();
  std::vector<DocumentTerms> batch(std::min(kBatch, documents.size()));
  Builder builder;
  for (std::size_t start = 0; start < documents.size(); start += kBatch) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
    const std::size_t count = std::min(kBatch, documents.size() - start);
    pool.run(count, [&](std::size_t i) { batch[i].assign(documents[start + i].second); });
    for (std::size_t i = 0; i < count; ++i) builder.add(documents[start + i].first, batch[i]);
  }
  return std::move(builder).finish();
}

const TextIndex::TermEntry* TextIndex::find_term(std::string_view term) const {
  const std::shared_ptr<Bucket>* bucket = dictionary_.find(dictionary_key(term));
  if (bucket == nullptr) return nullptr;
  for (const TermEntry& e : (*bucket)->entries) {
    if (e.term == term) return &e;
  }
  return nullptr;
}

std::size_t TextIndex::document_frequency(std::string_view term) const {
  const TermEntry* entry = find_term(term);
  return entry == nullptr ? 0 : entry->postings.df;
}

std::uint32_t TextIndex::document_length(MemoryId id) const {
  const auto* doc = docs_.find(id.value);
  return doc == nullptr ? 0 : (*doc)->length;
}

std::vector<TextIndex::QueryTerm> TextIndex::query_terms(std::string_view query) const {
  std::vector<QueryTerm> out;
  if (docs_.empty()) return out;
  const DocumentTerms terms(query);
  const double n = static_cast<double>(docs_.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const TermEntry* entry = find_term(terms.term(i));
    if (entry == nullptr) continue;
    const double df = static_cast<double>(entry->postings.df);
    const double idf = std::log1p((n - df + 0.5) / (df + 0.5));
    out.push_back({entry, static_cast<float>(idf * (kBm25K1 + 1.0))});
  }
  // Each document's sum runs over the terms in byte order, whatever order the query had.
  std::sort(out.begin(), out.end(),
            [](const QueryTerm& a, const QueryTerm& b) { return a.entry->term < b.entry->term; });
  return out;
}

namespace {

Norms norms_for(std::size_t documents, std::uint64_t total_length) {
  const double avgdl = static_cast<double>(total_length) / static_cast<double>(documents);
  return {static_cast<float>(kBm25K1 * (1.0 - kBm25B)), static_cast<float>(kBm25K1 * kBm25B / avgdl)};
}

// A run of one term's postings within one block of ids.
struct Segment {
  std::uint64_t block;
  const PackedPosting* begin;
  const PackedPosting* end;
};

}  // namespace

SearchHits TextIndex::search(std::string_view query, std::size_t top_k,
                             const TextIdFilter& accept) const {
  if (top_k == 0) return {};
  const std::vector<QueryTerm> terms = query_terms(query);
  if (terms.empty()) return {};
  const Norms norms = norms_for(docs_.size(), total_length_);

  // Each term's postings as segments in ascending block order. Small lists are packed into
  // `packed` (sized up front, so the segments' pointers stay valid).
  std::uint64_t matches_bound = 0;
  std::size_t small_total = 0;
  for (const QueryTerm& t : terms) {
    matches_bound += t.entry->postings.df;
    if (t.entry->postings.blocks.empty()) small_total += t.entry->postings.df;
  }
  std::vector<PackedPosting> packed;
  packed.reserve(small_total);
  std::vector<std::vector<Segment>> segments(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const PostingList& list = terms[t].entry->postings;
    std::vector<Segment>& out = segments[t];
    if (list.blocks.empty()) {
      for (const Posting& p : *list.small) {
        const std::uint64_t block = p.id >> kBlockBits;
        packed.push_back(pack(p.id, p.count, p.length));
        if (out.empty() || out.back().block != block) {
          out.push_back({block, &packed.back(), &packed.back() + 1});
        } else {
          out.back().end = &packed.back() + 1;
        }
      }
      continue;
    }
    out.reserve(list.blocks.size());
    list.blocks.for_each([&](std::uint64_t block, const std::shared_ptr<PostingBlock>& b) {
      out.push_back({block, b->data(), b->data() + b->size()});
    });
  }

  // Walk the blocks of ids in ascending order; in each, add the terms' shares (in term order)
  // into a small array and offer the documents that scored.
  detail::TopK top(top_k, static_cast<std::size_t>(
                              std::min<std::uint64_t>(matches_bound, docs_.size())));
  std::vector<std::size_t> cursor(terms.size(), 0);
  float sums[std::size_t{1} << kBlockBits];
  for (;;) {
    std::uint64_t block = std::numeric_limits<std::uint64_t>::max();
    bool any = false;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (cursor[t] < segments[t].size()) {
        block = std::min(block, segments[t][cursor[t]].block);
        any = true;
      }
    }
    if (!any) break;
    std::uint64_t scored[2] = {0, 0};
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (cursor[t] >= segments[t].size() || segments[t][cursor[t]].block != block) continue;
      const Segment& s = segments[t][cursor[t]++];
      const float weight = terms[t].weight;
      for (const PackedPosting* p = s.begin; p != s.end; ++p) {
        const std::uint32_t offset = p->offset();
        const float share = contribution(weight, p->count(), p->length, norms);
        std::uint64_t& word = scored[offset >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (offset & 63);
        sums[offset] = (word & bit) ? sums[offset] + share : share;
        word |= bit;
      }
    }
    for (unsigned w = 0; w < 2; ++w) {
      for (std::uint64_t bits = scored[w]; bits != 0; bits &= bits - 1) {
        const unsigned offset = w * 64 + static_cast<unsigned>(std::countr_zero(bits));
        const float score = sums[offset];
        const MemoryId id{block << kBlockBits | offset};
        if (!top.admits(score)) continue;
        if (accept && !accept(id)) continue;
        top.offer({score, id.value, id});
      }
    }
  }
  return top.take_sorted();
}

SearchHits TextIndex::search_among(std::string_view query, std::size_t top_k,
                                   std::span<const MemoryId> candidates) const {
  if (top_k == 0 || candidates.empty()) return {};
  const std::vector<QueryTerm> terms = query_terms(query);
  if (terms.empty()) return {};
  const Norms norms = norms_for(docs_.size(), total_length_);
  std::vector<MemoryId> ids(candidates.begin(), candidates.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  detail::TopK top(top_k, ids.size());
  for (const MemoryId id : ids) {
    const auto* doc = docs_.find(id.value);
    if (doc == nullptr) continue;
    const std::uint32_t length = (*doc)->length;
    float sum = 0.0f;
    bool matched = false;
    for (const QueryTerm& t : terms) {
      const std::uint32_t count = t.entry->postings.count_of(id.value);
      if (count == 0) continue;
      const float share = contribution(t.weight, count, length, norms);
      sum = matched ? sum + share : share;
      matched = true;
    }
    if (matched) top.offer({sum, id.value, id});
  }
  return top.take_sorted();
}

float TextIndex::score(std::string_view query, MemoryId id) const {
  const SearchHits hits = search_among(query, 1, std::span<const MemoryId>(&id, 1));
  return hits.empty() ? 0.0f : hits.front().second;
}

}  // namespace tessaradb
