#include "index/text_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessaradb {
namespace {

using Docs = std::map<std::uint64_t, std::string>;

TextIndex build(const Docs& docs) {
  TextIndex index;
  for (const auto& [id, text] : docs) index.put(MemoryId{id}, text);
  return index;
}

std::vector<MemoryId> ids_of(const SearchHits& hits) {
  std::vector<MemoryId> out;
  for (const auto& hit : hits) out.push_back(hit.first);
  return out;
}

// Three documents whose scores were worked out by hand: N = 3, avgdl = 12 / 3 = 4.
class SmallCorpus : public ::testing::Test {
 protected:
  SmallCorpus()
      : index_(build({{1, "the cat sat on the mat"}, {2, "The dog sat."}, {3, "cats and dogs"}})) {}
  TextIndex index_;
};

TEST_F(SmallCorpus, ScoresMatchHandComputedBm25) {
  EXPECT_EQ(index_.document_count(), 3u);
  EXPECT_EQ(index_.total_length(), 12u);
  EXPECT_EQ(index_.term_count(), 9u);  // the cat sat on mat dog cats and dogs
  EXPECT_EQ(index_.document_frequency("sat"), 2u);
  EXPECT_EQ(index_.document_length(MemoryId{1}), 6u);

  struct Case {
    const char* query;
    std::vector<std::pair<std::uint64_t, double>> hits;
  };
  const Case cases[] = {
      // idf(df 1) = ln(1 + 2.5 / 1.5); tf part 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 6 / 4)).
      {"cat", {{1, 0.8142733}}},
      // Case and punctuation do not matter; a repeated query term counts once.
      {"The SAT. sat", {{2, 1.0470967}, {1, 0.9567714}}},
      {"dogs sat", {{3, 1.0925693}, {2, 0.5235483}, {1, 0.3901917}}},
      {"bird", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchHits hits = index_.search(c.query, 10);
    ASSERT_EQ(hits.size(), c.hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].first.value, c.hits[i].first);
      EXPECT_NEAR(hits[i].second, c.hits[i].second, 1e-6);
      EXPECT_EQ(index_.score(c.query, hits[i].first), hits[i].second);
    }
  }
}

TEST_F(SmallCorpus, TopKFilterAndCandidates) {
  EXPECT_TRUE(index_.search("sat", 0).empty());
  EXPECT_EQ(ids_of(index_.search("dogs sat", 2)), (std::vector<MemoryId>{MemoryId{3}, MemoryId{2}}));
  EXPECT_EQ(index_.search("dogs sat", SIZE_MAX).size(), 3u);

  // The filter applies inside the search: rejecting the best still fills top_k.
  const auto not_three = [](MemoryId id) { return id != MemoryId{3}; };
  EXPECT_EQ(ids_of(index_.search("dogs sat", 2, not_three)),
            (std::vector<MemoryId>{MemoryId{2}, MemoryId{1}}));

  // Candidates: any order, duplicates and ids that are no document ignored; same scores.
  const std::vector<MemoryId> candidates = {MemoryId{1}, MemoryId{99}, MemoryId{3}, MemoryId{1}};
  const SearchHits among = index_.search_among("dogs sat", 10, candidates);
  const SearchHits all = index_.search("dogs sat", 10);
  ASSERT_EQ(among.size(), 2u);
  EXPECT_EQ(among[0], all[0]);
  EXPECT_EQ(among[1], all[2]);
  EXPECT_TRUE(index_.search_among("dogs sat", 0, candidates).empty());
}

TEST(TextIndex, TiesGoToTheLowerIdAndEmptyTextsAreNoDocuments) {
  TextIndex index = build({{40, "same words here"}, {7, "same words here"}, {9, "other"}});
  EXPECT_EQ(ids_of(index.search("words", 10)), (std::vector<MemoryId>{MemoryId{7}, MemoryId{40}}));

  index.put(MemoryId{9}, "  ...  ");  // no terms: 9 stops being a document
  EXPECT_FALSE(index.contains(MemoryId{9}));
  EXPECT_EQ(index.document_count(), 2u);
  EXPECT_EQ(index.term_count(), 3u);
  EXPECT_FALSE(index.erase(MemoryId{9}));
  EXPECT_TRUE(index.erase(MemoryId{7}));
  EXPECT_EQ(ids_of(index.search("same", 10)), (std::vector<MemoryId>{MemoryId{40}}));
  EXPECT_TRUE(index.erase(MemoryId{40}));
  EXPECT_EQ(index.document_count(), 0u);
  EXPECT_EQ(index.term_count(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_TRUE(index.search("same", 10).empty());
}

// A seeded corpus with a skewed vocabulary, so that common terms outgrow the small posting
// form and spread over many blocks while rare ones stay small, with ids that leave gaps and
// reach high block numbers.
struct RandomCorpus {
  std::mt19937 rng{12345};
  std::vector<std::string> vocabulary;

  RandomCorpus() {
    for (int i = 0; i < 400; ++i) vocabulary.push_back("w" + std::to_string(i));
  }
  std::string text() {
    std::string out;
    const int words = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < words; ++i) {
      // Squaring a uniform pick favours the first words: w0 lands in about a tenth of texts.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      out += vocabulary[static_cast<std::size_t>(u * u * u * vocabulary.size())] + " ";
    }
    return out;
  }
  std::uint64_t id() {
    const std::uint64_t base = rng() % 4 == 0 ? (std::uint64_t{1} << 40) : 0;
    return base + rng() % 3000;
  }
};

// `index` holds exactly `docs`: the same statistics and, for every query, the same hits with
// the same score bits as an index built afresh, by either search path.
void expect_same_as_fresh(const TextIndex& index, const Docs& docs) {
  TextIndex fresh;
  for (auto it = docs.rbegin(); it != docs.rend(); ++it) fresh.put(MemoryId{it->first}, it->second);
  std::vector<std::pair<MemoryId, std::string_view>> pairs;
  for (const auto& [id, text] : docs) pairs.emplace_back(MemoryId{id}, text);
  std::reverse(pairs.begin(), pairs.end());
  const TextIndex built = TextIndex::build(pairs);
  for (const TextIndex* other : std::vector<const TextIndex*>{&fresh, &built}) {
    ASSERT_EQ(index.document_count(), other->document_count());
    ASSERT_EQ(index.total_length(), other->total_length());
    ASSERT_EQ(index.term_count(), other->term_count());
  }
  std::vector<MemoryId> all;
  for (const auto& [id, text] : docs) all.emplace_back(id);
  for (const char* query : {"w0", "w1 w2", "w0 w3 w150", "w399 w0 w0", "w77 w5 w12 w1"}) {
    SCOPED_TRACE(query);
    const SearchHits hits = index.search(query, 50);
    EXPECT_EQ(hits, fresh.search(query, 50));
    EXPECT_EQ(hits, built.search(query, 50));
    EXPECT_EQ(hits, index.search_among(query, 50, all));
    ASSERT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    }));
  }
}

TEST(TextIndex, PutReplaceEraseKeepScoresOfAFreshBuild) {
  RandomCorpus corpus;
  TextIndex index;
  Docs docs;
  for (int step = 0; step < 6000; ++step) {
    const std::uint64_t id = corpus.id();
    if (corpus.rng() % 5 == 0) {
      EXPECT_EQ(index.erase(MemoryId{id}), docs.erase(id) == 1);
    } else {
      const std::string text = corpus.text();
      index.put(MemoryId{id}, text);
      docs[id] = text;
    }
  }
  ASSERT_GT(index.document_frequency("w0"), 200u);  // the blocked form is exercised
  expect_same_as_fresh(index, docs);
}

TEST(TextIndex, CopiesBehaveAsDeepCopies) {
  RandomCorpus corpus;
  Docs docs;
  for (int i = 0; i < 1500; ++i) docs[corpus.id()] = corpus.text();
  TextIndex original = build(docs);
  const SearchHits before = original.search("w0 w1 w9", 100);

  // Writes to the copy do not show in the original, and the other way round.
  TextIndex copy = original;
  Docs copy_docs = docs;
  for (int step = 0; step < 1500; ++step) {
    const std::uint64_t id = corpus.id();
    if (step % 3 == 0) {
      copy.erase(MemoryId{id});
      copy_docs.erase(id);
    } else {
      copy_docs[id] = corpus.text();
      copy.put(MemoryId{id}, copy_docs[id]);
    }
  }
  EXPECT_EQ(original.search("w0 w1 w9", 100), before);
  expect_same_as_fresh(original, docs);
  expect_same_as_fresh(copy, copy_docs);

  original.put(MemoryId{5}, "w0 w0 w0 brand new");
  docs[5] = "w0 w0 w0 brand new";
  expect_same_as_fresh(original, docs);
  expect_same_as_fresh(copy, copy_docs);
  EXPECT_EQ(copy.document_frequency("brand"), 0u);
}

}  // namespace
}  // namespace tessaradb
