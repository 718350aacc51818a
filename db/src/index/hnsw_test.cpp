#include "index/hnsw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "index/vector.hpp"
#include "testing/index_vectors.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_fault_fs.hpp"
#include "testing/temp_dir.hpp"

namespace tessaradb {
namespace {

using testing::random_vector;

std::shared_ptr<HnswBackend> make_backend(std::size_t dimension) {
  auto backend = HnswBackend::create(dimension, HnswConfig{});
  EXPECT_TRUE(backend);
  return *backend;
}

// Adds `count` random vectors under ids 0 .. count - 1 and returns them, in id order.
std::vector<std::vector<float>> add_random(HnswBackend& backend, std::mt19937& rng,
                                           std::size_t count) {
  std::vector<std::vector<float>> vectors;
  for (std::uint64_t id = 0; id < count; ++id) {
    vectors.push_back(random_vector(rng, backend.dimension()));
    EXPECT_TRUE(backend.add(MemoryId{id}, vectors.back()));
  }
  return vectors;
}

std::vector<unsigned char> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  // A new file rather than a truncated one: file systems flush a file truncated to zero on close.
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::size_t backend_search_fails(const HnswBackend& backend, const std::vector<float>& q) {
  auto hits = backend.search(q, 10);
  return hits && hits->size() == 10 ? 0 : 1;
}

TEST(HnswBackend, ErrorTextsAndDebugForms) {
  struct Case {
    HnswError error;
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{HnswError::UsearchError{"Duplicate \"key\""}},
       "USearch error: Duplicate \"key\"",
       "UsearchError(\"Duplicate \\\"key\\\"\")"},
      {{HnswError::DimensionMismatch{4, 3}},
       "Dimension mismatch: expected 4, got 3",
       "DimensionMismatch { expected: 4, actual: 3 }"},
      {{HnswError::NoVectors{}}, "No vectors indexed", "NoVectors"},
      {{HnswError::LockError{}}, "Lock error", "LockError"},
      {{HnswError::IoError{{IndexIoError::Kind::NotFound, "HNSW index file not found"}}},
       "IO error: HNSW index file not found",
       "IoError(\"HNSW index file not found\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(HnswBackend, SearchBeforeAnyAddIsNoVectors) {
  auto backend = make_backend(3);
  auto hits = backend->search(std::vector<float>{1, 0, 0}, 5);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(std::holds_alternative<HnswError::NoVectors>(hits.error().kind));
}

TEST(HnswBackend, AddChecksLengthAndRefusesDuplicates) {
  auto backend = make_backend(3);
  auto wrong = backend->add(MemoryId{1}, std::vector<float>{1, 0});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Dimension mismatch: expected 3, got 2");
  ASSERT_TRUE(backend->add(MemoryId{1}, std::vector<float>{1, 0, 0}));
  auto duplicate = backend->add(MemoryId{1}, std::vector<float>{0, 1, 0});
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(std::holds_alternative<HnswError::UsearchError>(duplicate.error().kind));
  EXPECT_EQ(backend->get(MemoryId{1})->value(), (std::vector<float>{1, 0, 0}));
  auto hits = backend->search(std::vector<float>{1, 0, 0}, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, MemoryId{1});
  EXPECT_NEAR((*hits)[0].second, 1.0f, 1e-6);
  // Keys hold ids of up to 40 bits; a larger id is refused and leaves the graph as it was.
  auto beyond = backend->add(MemoryId{std::uint64_t{1} << 40}, std::vector<float>{0, 1, 0});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(),
            "USearch error: key 1099511627776 is beyond what the index holds");
  EXPECT_EQ(backend->size(), 1u);
}

// The graph keeps unit vectors and scores by their inner product: vectors of any length rank
// and score as their cosine with the query, and a zero vector scores 0.
TEST(HnswBackend, ScoresAreCosinesOfVectorsOfAnyLength) {
  std::mt19937 rng{17};
  constexpr std::size_t kDimension = 16;
  auto backend = make_backend(kDimension);
  std::vector<std::vector<float>> vectors;
  for (std::uint64_t id = 0; id < 200; ++id) {
    auto v = random_vector(rng, kDimension);
    const float length = std::pow(10.0f, static_cast<float>(id % 7) - 3.0f);  // 1e-3 .. 1e3
    for (float& x : v) x *= length;
    vectors.push_back(v);
    ASSERT_TRUE(backend->add(MemoryId{id}, v));
  }
  ASSERT_TRUE(backend->add(MemoryId{200}, std::vector<float>(kDimension, 0.0f)));
  EXPECT_EQ(backend->get(MemoryId{200})->value(), std::vector<float>(kDimension, 0.0f));
  const auto unit = HnswBackend::unit(vectors[5]);
  double squared = 0;
  for (const float x : unit) squared += double{x} * x;
  EXPECT_NEAR(squared, 1.0, 1e-6);

  auto query = random_vector(rng, kDimension);
  for (float& x : query) x *= 50.0f;
  auto cosine = [&](const std::vector<float>& v) {
    double dot = 0, nv = 0, nq = 0;
    for (std::size_t i = 0; i < kDimension; ++i) {
      dot += double{query[i]} * v[i];
      nv += double{v[i]} * v[i];
      nq += double{query[i]} * query[i];
    }
    return nv == 0 ? 0.0 : dot / std::sqrt(nv * nq);
  };
  auto hits = backend->search(query, 201);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 201u);
  for (const auto& [id, score] : *hits) {
    const double want = id.value == 200 ? 0.0 : cosine(vectors[id.value]);
    EXPECT_NEAR(score, want, 1e-5) << id.value;
  }
  // Ranked by cosine, whatever the lengths: the best is the vector nearest in angle.
  std::uint64_t best = 0;
  for (std::uint64_t id = 1; id < 200; ++id) {
    if (cosine(vectors[id]) > cosine(vectors[best])) best = id;
  }
  EXPECT_EQ(hits->front().first, MemoryId{best});
}

// The walk's list length is the caller's: below ef_search it still returns k hits, and a list
// as long as the graph walks all of it, so a filtered search then gives the exact answer.
TEST(HnswBackend, FilteredSearchTakesTheWalkWidthAndReturnsTheKBest) {
  std::mt19937 rng{29};
  constexpr std::size_t kDimension = 16, kCount = 3000, kK = 10;
  auto backend = make_backend(kDimension);
  const auto vectors = add_random(*backend, rng, kCount);
  const auto accept = [](MemoryId id) { return id.value % 7 == 3; };
  for (int q = 0; q < 5; ++q) {
    const auto query = random_vector(rng, kDimension);
    std::vector<std::pair<float, std::uint64_t>> truth;
    const auto unit_query = HnswBackend::unit(query);
    for (std::uint64_t id = 0; id < kCount; ++id) {
      if (!accept(MemoryId{id})) continue;
      const auto unit = HnswBackend::unit(vectors[id]);
      float dot = 0;
      for (std::size_t i = 0; i < kDimension; ++i) dot += unit_query[i] * unit[i];
      truth.emplace_back(-dot, id);
    }
    std::sort(truth.begin(), truth.end());
    std::set<std::uint64_t> want;
    for (std::size_t n = 0; n < kK; ++n) want.insert(truth[n].second);

    for (const std::size_t width : {std::size_t{1}, std::size_t{0}, kCount}) {
      auto hits = backend->search_filtered(query, kK, accept, std::nullopt, nullptr, width);
      ASSERT_TRUE(hits) << width;
      ASSERT_EQ(hits->size(), kK) << width;
      std::set<std::uint64_t> got;
      for (std::size_t n = 0; n < hits->size(); ++n) {
        EXPECT_TRUE(accept((*hits)[n].first)) << width;
        if (n > 0) {
          EXPECT_GE((*hits)[n - 1].second, (*hits)[n].second) << width;
        }
        got.insert((*hits)[n].first.value);
      }
      if (width == kCount) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(HnswBackend, GrowsAndForgetsRemovedKeys) {
  std::mt19937 rng{3};
  auto backend = make_backend(8);
  for (std::uint64_t id = 0; id < 500; ++id) {  // several capacity doublings
    ASSERT_TRUE(backend->add(MemoryId{id}, random_vector(rng, 8)));
  }
  const auto target = random_vector(rng, 8);
  ASSERT_TRUE(backend->remove(MemoryId{7}));
  ASSERT_TRUE(backend->remove(MemoryId{7}));       // absent: not an error
  ASSERT_TRUE(backend->add(MemoryId{7}, target));  // re-add under the same key after removal
  auto hits = backend->search(target, 1);
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)[0].first, MemoryId{7});
  ASSERT_TRUE(backend->remove(MemoryId{7}));
  auto after = backend->search(target, 500);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 499u);
  for (const auto& [id, score] : *after) EXPECT_NE(id, MemoryId{7});
}

// Memories replaced again and again (each replacement removes the key and adds it back) and
// others removed for good: the graph still holds every live key exactly once, no removed one, and
// its file passes the load check. The graph library's key table keeps removed entries as
// tombstones; a removal that also visited a stale tombstone of the same key freed a live slot
// twice, and the next add overwrote another member.
TEST(HnswBackend, ReplacingAndRemovingKeysKeepsEveryLiveMemberOnce) {
  testing::TempDir dir;
  std::mt19937 rng{29};
  auto backend = make_backend(8);
  // Ids spread far wider than the key table, so that keys share their home slots.
  std::uniform_int_distribution<std::uint64_t> any_id(0, std::uint64_t{1} << 32);
  std::vector<std::uint64_t> ids;
  std::set<std::uint64_t> live;
  auto add_fresh = [&] {
    std::uint64_t id = any_id(rng);
    while (live.contains(id)) id = any_id(rng);
    ASSERT_TRUE(backend->add(MemoryId{id}, random_vector(rng, 8)));
    live.insert(id);
    ids.push_back(id);
  };
  for (int i = 0; i < 400; ++i) add_fresh();
  for (int step = 0; step < 6000; ++step) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng);
    const std::uint64_t id = ids[at];
    ASSERT_TRUE(backend->remove(MemoryId{id}));
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {  // removed for good, another added
      live.erase(id);
      ids[at] = ids.back();
      ids.pop_back();
      add_fresh();
    } else {  // replaced
      ASSERT_TRUE(backend->add(MemoryId{id}, random_vector(rng, 8)));
    }
  }
  ASSERT_EQ(backend->size(), live.size());
  auto keys = backend->keys();
  ASSERT_TRUE(keys);
  std::vector<std::uint64_t> found;
  for (const MemoryId key : *keys) found.push_back(key.value);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, std::vector<std::uint64_t>(live.begin(), live.end()));
  auto all = backend->search(random_vector(rng, 8), live.size());
  ASSERT_TRUE(all);
  std::set<std::uint64_t> answered;
  for (const auto& [id, score] : *all) answered.insert(id.value);
  EXPECT_EQ(answered.size(), all->size());
  for (const std::uint64_t id : answered) EXPECT_TRUE(live.contains(id)) << id;

  const auto path = dir / "tessaradb.hnsw";
  ASSERT_TRUE(backend->save_to_file(path));
  auto loaded = HnswBackend::load_from_file(path, 8, HnswConfig{});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->size(), live.size());
  // The loaded graph knows which members it holds and replaces them as the one it was saved from.
  const auto replacement = random_vector(rng, 8);
  for (const std::uint64_t id : ids) {
    ASSERT_TRUE((*loaded)->contains(MemoryId{id})) << id;
    ASSERT_TRUE((*loaded)->remove(MemoryId{id}));
    ASSERT_TRUE((*loaded)->add(MemoryId{id}, replacement));
  }
  EXPECT_EQ((*loaded)->size(), live.size());
  EXPECT_EQ((*loaded)->get(MemoryId{ids[0]})->value(), HnswBackend::unit(replacement));
}

// A batch add on every core stores exactly what one add per key would: every vector under its
// key (the graph finds almost every one as its own nearest), the generation moved by the batch's size, and
// a length that does not match the keys refused before anything is added.
TEST(HnswBackend, AddManyStoresEveryRowAndCountsEachAsOneWrite) {
  std::mt19937 rng{5};
  auto backend = make_backend(8);
  ASSERT_TRUE(backend->add(MemoryId{1000}, random_vector(rng, 8)));
  std::vector<MemoryId> ids;
  std::vector<float> rows;
  for (std::uint64_t id = 0; id < 700; ++id) {  // past several capacity doublings at once
    ids.push_back(MemoryId{id});
    const auto v = random_vector(rng, 8);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  auto short_rows = backend->add_many(ids, std::span<const float>(rows).first(rows.size() - 1));
  ASSERT_FALSE(short_rows);
  EXPECT_EQ(backend->size(), 1u);
  const std::uint64_t before = backend->generation();
  ASSERT_TRUE(backend->add_many(ids, rows));
  EXPECT_EQ(backend->generation(), before + ids.size());
  EXPECT_EQ(backend->size(), 701u);
  // The graph is approximate, and rows added at once build it in no fixed order: most rows, not
  // necessarily all, are found as their own nearest.
  std::size_t sampled = 0, found_first = 0;
  for (std::size_t i = 0; i < ids.size(); i += 7, ++sampled) {
    const std::vector<float> row(rows.begin() + 8 * i, rows.begin() + 8 * (i + 1));
    EXPECT_EQ(backend->get(ids[i])->value(), HnswBackend::unit(row));
    auto hits = backend->search(row, 1);
    ASSERT_TRUE(hits);
    found_first += (*hits)[0].first == ids[i];
  }
  EXPECT_GE(found_first * 10, sampled * 9);
  auto again = backend->add_many(std::span<const MemoryId>(ids).first(1),
                                 std::span<const float>(rows).first(8));
  EXPECT_FALSE(again) << "a key already present is refused";
}

// Searches run at once, each in a search slot of its own, and answer exactly as they do alone;
// a loaded graph gets the slots too. Writes interleave with them (run under the sanitizers).
TEST(HnswBackend, ConcurrentSearchesAnswerAsAlone) {
  std::mt19937 rng{11};
  auto built = make_backend(16);
  for (std::uint64_t id = 0; id < 2000; ++id) {
    ASSERT_TRUE(built->add(MemoryId{id}, random_vector(rng, 16)));
  }
  testing::TempDir dir;
  ASSERT_TRUE(built->save_to_file(dir / "g.hnsw"));
  auto loaded = HnswBackend::load_from_file(dir / "g.hnsw", 16, HnswConfig{});
  ASSERT_TRUE(loaded);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(random_vector(rng, 16));

  for (const std::shared_ptr<HnswBackend>& backend : {built, *loaded}) {
    std::vector<SearchHits> alone;
    for (const auto& q : queries) alone.push_back(*backend->search(q, 10));
    std::atomic<std::size_t> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
          for (std::size_t i = 0; i < queries.size(); ++i) {
            auto hits = backend->search(queries[i], 10);
            if (!hits) {
              failures.fetch_add(1);
            } else if (*hits != alone[i]) {
              mismatches.fetch_add(1);
            }
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(mismatches.load(), 0u);
  }

  // A writer adding and removing keys while searches run: every search succeeds.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& q : queries) failures += backend_search_fails(*built, q);
      }
    });
  }
  std::mt19937 writer_rng{12};
  const std::uint64_t generation = built->generation();
  for (std::uint64_t id = 2000; id < 2300; ++id) {
    ASSERT_TRUE(built->add(MemoryId{id}, random_vector(writer_rng, 16)));
    ASSERT_TRUE(built->remove(MemoryId{id - 1000}));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(built->size(), 2000u);
  EXPECT_EQ(built->generation(), generation + 600);  // one step per write
}

TEST(HnswBackend, MissingFileIsNotFound) {
  testing::TempDir dir;
  auto loaded = HnswBackend::load_from_file(dir / "absent.hnsw", 3, HnswConfig{});
  ASSERT_FALSE(loaded);
  const auto* io = std::get_if<HnswError::IoError>(&loaded.error().kind);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->inner.kind, IndexIoError::Kind::NotFound);
  EXPECT_EQ(loaded.error().message(), "IO error: HNSW index file not found");
  // Through the vector index a missing file is simply "no graph".
  auto none = VectorIndex::load_hnsw(dir / "absent.hnsw", 3, HnswConfig{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// The graph's inner product runs in blocks of 32 and 8 floats and then one at a time: every
// dimension, whichever blocks it fills, scores each row within float rounding of its cosine, and
// a graph read back from its file scores exactly as the one that wrote it.
// The vectors of members 0, 1, ... as a graph load asks for them.
HnswBackend::MemberVectors vectors_of(const std::vector<std::vector<float>>& vectors) {
  return [&vectors](MemoryId id, std::span<float> out) {
    if (id.value >= vectors.size() || vectors[id.value].size() != out.size()) return false;
    std::copy(vectors[id.value].begin(), vectors[id.value].end(), out.begin());
    return true;
  };
}

// Replacing members over and over leaves a removed key behind in the library's key table each
// time; the graph rebuilds itself from its own links and vectors before they can fill the table
// (a full table made every lookup of an absent key loop for ever: the disk-full harness hung in
// a delete). Through many rebuilds, lookups of absent keys end and every member keeps its
// vector and stays findable.
TEST(HnswBackend, ChurnNeverFillsTheKeyTable) {
  testing::TempDir dir;
  for (const std::uint64_t members : {3u, 10u, 64u, 300u}) {
    SCOPED_TRACE(members);
    std::mt19937 rng{5};
    auto created = make_backend(8);
    auto vectors = add_random(*created, rng, members);
    // A loaded graph's key table is sized for the members it holds, and its removed slots are
    // reused without growing it: little room to spare.
    for (std::uint64_t id = members; id < 2 * members; ++id) {
      ASSERT_TRUE(created->add(MemoryId{id}, random_vector(rng, 8)));
    }
    for (std::uint64_t id = members; id < 2 * members; ++id) {
      ASSERT_TRUE(created->remove(MemoryId{id}));
    }
    ASSERT_TRUE(created->save_to_file(dir / "churn.hnsw"));
    auto loaded = HnswBackend::load_from_file(dir / "churn.hnsw", 8, HnswConfig{},
                                              default_file_system(), vectors_of(vectors));
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto backend = std::move(*loaded);
    for (int round = 0; round < 3000; ++round) {
      const std::uint64_t id = rng() % members;
      ASSERT_TRUE(backend->remove(MemoryId{id}));
      EXPECT_FALSE(backend->contains(MemoryId{1000 + id}));  // an absent key
      vectors[id] = random_vector(rng, 8);
      ASSERT_TRUE(backend->add(MemoryId{id}, vectors[id]));
    }
    EXPECT_EQ(backend->size(), members);
    for (std::uint64_t id = 0; id < members; ++id) {
      EXPECT_EQ(backend->get(MemoryId{id})->value(), HnswBackend::unit(vectors[id])) << id;
    }
    auto hits = backend->search(vectors[members - 1], 1);
    ASSERT_TRUE(hits);
    EXPECT_EQ((*hits)[0].first, MemoryId{members - 1});
  }
}

TEST(HnswBackend, ScoresAreCosinesAtEveryDimension) {
  testing::TempDir dir;
  std::mt19937 rng{23};
  for (const std::size_t dimension : {1u, 3u, 8u, 13u, 32u, 40u, 71u, 384u}) {
    SCOPED_TRACE(dimension);
    auto backend = make_backend(dimension);
    const auto vectors = add_random(*backend, rng, 40);
    const auto query = random_vector(rng, dimension);
    auto hits = backend->search(query, 40);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 40u);
    for (const auto& [id, score] : *hits) {
      const auto& v = vectors[id.value];
      double dot = 0, nv = 0, nq = 0;
      for (std::size_t i = 0; i < dimension; ++i) {
        dot += double{query[i]} * v[i];
        nv += double{v[i]} * v[i];
        nq += double{query[i]} * query[i];
      }
      EXPECT_NEAR(score, dot / std::sqrt(nv * nq), 2e-6 * std::sqrt(double(dimension)) + 1e-6)
          << id.value;
    }
    const auto path = dir / ("d" + std::to_string(dimension) + ".hnsw");
    ASSERT_TRUE(backend->save_to_file(path));
    auto loaded =
        HnswBackend::load_from_file(path, dimension, HnswConfig{}, default_file_system(),
                                    vectors_of(vectors));
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto again = (*loaded)->search(query, 40);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *hits);
  }
}

TEST(HnswBackend, SaveCreatesDirectoriesAndRoundTrips) {
  testing::TempDir dir;
  std::mt19937 rng{11};
  auto backend = make_backend(5);
  const auto vectors = add_random(*backend, rng, 50);
  ASSERT_TRUE(backend->remove(MemoryId{3}));
  const auto path = dir / "nested" / "deeper" / "tessaradb.hnsw";
  ASSERT_TRUE(backend->save_to_file(path));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  ASSERT_TRUE(backend->save_to_file(path));  // replacing an existing file works too

  // The file holds the links; the vectors come from their owner.
  const auto file = testing::read_file(path);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 8), "TSDBHNSW");
  const auto row = HnswBackend::unit(vectors[9]);
  const auto* row_bytes = reinterpret_cast<const std::byte*>(row.data());
  const auto* row_end = row_bytes + row.size() * sizeof(float);
  EXPECT_EQ(std::search(file.begin(), file.end(), row_bytes, row_end), file.end());
  auto loaded =
      HnswBackend::load_from_file(path, 5, HnswConfig{}, default_file_system(),
                                  vectors_of(vectors));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->size(), 49u);
  EXPECT_FALSE((*loaded)->contains(MemoryId{3}));
  EXPECT_EQ((*loaded)->get(MemoryId{9})->value(), HnswBackend::unit(vectors[9]));
  auto before = backend->search(vectors[20], 5);
  auto after = (*loaded)->search(vectors[20], 5);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, *after);
  ASSERT_TRUE((*loaded)->add(MemoryId{100}, vectors[0]));  // the loaded graph keeps growing

  // A member whose vector changed after the save is loaded with zeros, for the owner's
  // reconcile to replace (its links were built for the old vector); the others as saved.
  auto changed = vectors;
  changed[9][0] += 1.0f;
  auto stale =
      HnswBackend::load_from_file(path, 5, HnswConfig{}, default_file_system(),
                                  vectors_of(changed));
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ((*stale)->get(MemoryId{9})->value(), std::vector<float>(5, 0.0f));
  EXPECT_EQ((*stale)->get(MemoryId{10})->value(), HnswBackend::unit(vectors[10]));

  // Another dimension is refused, not misread.
  EXPECT_FALSE(HnswBackend::load_from_file(path, 6, HnswConfig{}));
}

// The graph's file goes through the file system like every other file: the durable-rewrite
// steps in order, and a failed step fails the save and leaves the previous file in place.
TEST(HnswBackend, SaveAndLoadGoThroughTheFileSystem) {
  testing::TempDir dir;
  std::mt19937 rng{3};
  auto backend = make_backend(4);
  for (std::uint64_t id = 0; id < 20; ++id) {
    ASSERT_TRUE(backend->add(MemoryId{id}, random_vector(rng, 4)));
  }
  const auto path = dir / "tessaradb.hnsw";
  testing::FaultInjectingFileSystem fs;
  ASSERT_TRUE(backend->save_to_file(path, fs));
  std::vector<std::string> steps;
  for (const std::string& op : fs.log()) {
    if (steps.empty() || op != steps.back()) steps.push_back(op);  // appends come in pieces
  }
  const std::string dir_name = dir.path().filename().string();
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "create_directories " + dir_name, "open_writable tessaradb.hnsw.tmp",
                       "append tessaradb.hnsw.tmp", "sync tessaradb.hnsw.tmp",
                       "close tessaradb.hnsw.tmp", "rename tessaradb.hnsw.tmp",
                       "sync_directory " + dir_name}));
  const auto saved = read_bytes(path);

  ASSERT_TRUE(backend->add(MemoryId{100}, random_vector(rng, 4)));
  for (const char* op : {"append", "sync", "rename"}) {
    SCOPED_TRACE(op);
    fs.fail_nth(op, 1, EIO);
    auto failed = backend->save_to_file(path, fs);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("(os error 5)"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(read_bytes(path), saved);
  }

  fs.clear_log();
  auto loaded = HnswBackend::load_from_file(path, 4, HnswConfig{}, fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->size(), 20u);
  EXPECT_EQ(fs.log().front(), "exists tessaradb.hnsw");
  fs.fail_nth("read", 1, EIO);
  auto unread = HnswBackend::load_from_file(path, 4, HnswConfig{}, fs);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(std::holds_alternative<HnswError::IoError>(unread.error().kind));
}

// A graph is written only when the file does not already hold it as it stands: a second save,
// or a save of a graph just read from the file, only checks that the file is still there.
TEST(HnswBackend, SaveWritesOnlyAChangedGraph) {
  testing::TempDir dir;
  std::mt19937 rng{5};
  auto backend = make_backend(4);
  const auto vectors = add_random(*backend, rng, 20);
  const auto path = dir / "tessaradb.hnsw";
  testing::FaultInjectingFileSystem fs;
  const auto wrote = [&](HnswBackend& graph, const std::filesystem::path& where) {
    fs.clear_log();
    EXPECT_TRUE(graph.save_to_file(where, fs));
    const auto& log = fs.log();
    return std::find(log.begin(), log.end(), "rename tessaradb.hnsw.tmp") != log.end();
  };
  EXPECT_TRUE(wrote(*backend, path));
  EXPECT_FALSE(wrote(*backend, path));
  EXPECT_EQ(fs.log(), std::vector<std::string>{"exists tessaradb.hnsw"});
  ASSERT_TRUE(backend->remove(MemoryId{4}));
  EXPECT_TRUE(wrote(*backend, path));
  std::filesystem::remove(path);
  EXPECT_TRUE(wrote(*backend, path));  // a file removed meanwhile is written again

  auto loaded = HnswBackend::load_from_file(path, 4, HnswConfig{}, fs, vectors_of(vectors));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(wrote(**loaded, path));
  ASSERT_TRUE((*loaded)->add(MemoryId{4}, vectors[4]));
  EXPECT_TRUE(wrote(**loaded, path));
  // Another place always gets the graph.
  EXPECT_TRUE(std::filesystem::exists(path));
  fs.clear_log();
  ASSERT_TRUE((*loaded)->save_to_file(dir / "copy" / "tessaradb.hnsw", fs));
  EXPECT_TRUE(std::filesystem::exists(dir / "copy" / "tessaradb.hnsw"));
}

// Every truncation and a seeded mix of byte damage either fails the load or yields a graph
// that can be searched and written; nothing crashes (run under the sanitizers).
TEST(HnswBackend, DamagedFilesFailCleanly) {
  testing::TempDir dir;
  std::mt19937 rng{12345};
  auto backend = make_backend(4);
  for (std::uint64_t id = 0; id < 40; ++id) {
    ASSERT_TRUE(backend->add(MemoryId{id}, random_vector(rng, 4)));
  }
  ASSERT_TRUE(backend->remove(MemoryId{5}));
  const auto path = dir / "graph.hnsw";
  ASSERT_TRUE(backend->save_to_file(path));
  const auto original = read_bytes(path);
  ASSERT_GT(original.size(), 200u);

  auto exercise = [&](const std::vector<unsigned char>& bytes) -> bool {
    write_bytes(path, bytes);
    auto loaded = HnswBackend::load_from_file(path, 4, HnswConfig{});
    if (!loaded) return false;
    const auto q = random_vector(rng, 4);
    auto hits = (*loaded)->search(q, 10);
    EXPECT_TRUE(hits);
    (void)(*loaded)->add(MemoryId{1000}, q);
    (void)(*loaded)->remove(MemoryId{1});
    EXPECT_TRUE((*loaded)->search(q, 40));
    return true;
  };

  std::size_t truncated_loads = 0;
  for (std::size_t cut = 0; cut < original.size(); ++cut) {
    truncated_loads += exercise({original.begin(), original.begin() + static_cast<long>(cut)});
  }
  EXPECT_EQ(truncated_loads, 0u);  // no prefix of the file is a valid index of the same shape

  std::size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bytes = original;
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    const int flips = 1 + round % 3;
    for (int f = 0; f < flips; ++f) {
      bytes[at(rng)] ^= static_cast<unsigned char>(1u << (rng() % 8));
    }
    if (round % 5 == 0) {  // overwrite a whole word with something large
      const std::size_t offset = at(rng) & ~std::size_t{3};
      for (std::size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) bytes[offset + i] = 0xff;
    }
    refused += !exercise(bytes);
  }
  EXPECT_GT(refused, 0u);
  // The undamaged file still loads.
  EXPECT_TRUE(exercise(original));
}

// Damage that the library itself would not notice and that would make it allocate what the file
// claims or read outside its arrays during a later search: each is refused by name.
TEST(HnswBackend, LoadRefusesCountsAndLinksThatWouldBeUnsafe) {
  testing::TempDir dir;
  std::mt19937 rng{21};
  constexpr std::size_t kDimension = 4;
  auto backend = make_backend(kDimension);
  const auto vectors = add_random(*backend, rng, 300);
  const auto path = dir / "graph.hnsw";
  ASSERT_TRUE(backend->save_to_file(path));
  const auto original = read_bytes(path);

  // Walk the documented layout to the graph's nodes.
  auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{original[at + i]} << (8 * i);
    return v;
  };
  auto u64_at = [&](std::size_t at) {
    return std::uint64_t{u32_at(at)} | (std::uint64_t{u32_at(at + 4)} << 32);
  };
  // "TSDBHNSW", u32 version, the member count and a (key, fingerprint) pair of 12 bytes per
  // member, then the library's head: no vectors before it.
  const std::size_t body = 12 + 8 + 12 * u64_at(12);
  const std::size_t header = body + 64;
  const std::size_t size = u64_at(header), m = u64_at(header + 8), m0 = u64_at(header + 16);
  ASSERT_EQ(size, 300u);
  const std::size_t levels_at = header + 40;
  auto level_of = [&](std::size_t slot) {
    return static_cast<std::int16_t>(original[levels_at + 2 * slot] |
                                     (original[levels_at + 2 * slot + 1] << 8));
  };
  // First node with a level-1 neighbour list holding at least one link, and a level-0 node.
  std::size_t at = levels_at + 2 * size, link_at = 0, low_slot = size;
  std::vector<std::uint64_t> slot_keys;
  for (std::size_t slot = 0; slot < size; ++slot) {
    slot_keys.push_back(u64_at(at));
    const std::size_t base = at + 10;
    if (level_of(slot) == 0 && low_slot == size) low_slot = slot;
    if (link_at == 0 && level_of(slot) >= 1 && u32_at(base + 4 + 4 * m0) > 0) {
      link_at = base + 4 + 4 * m0 + 4;  // first slot of its level-1 list
    }
    at = base + (4 + 4 * m0) + static_cast<std::size_t>(level_of(slot)) * (4 + 4 * m);
  }
  ASSERT_EQ(at, original.size());
  ASSERT_NE(link_at, 0u);
  ASSERT_LT(low_slot, size);

  auto put_u32 = [](std::vector<unsigned char>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    const char* problem;
  };
  // The form earlier versions wrote, the vectors in slot order before the head, still loads,
  // without being handed any vector.
  {
    std::vector<unsigned char> older(8);
    put_u32(older, 0, static_cast<std::uint32_t>(size));
    put_u32(older, 4, kDimension * sizeof(float));
    for (const std::uint64_t key : slot_keys) {
      const auto row = HnswBackend::unit(vectors[key]);
      const auto* raw = reinterpret_cast<const unsigned char*>(row.data());
      older.insert(older.end(), raw, raw + row.size() * sizeof(float));
    }
    older.insert(older.end(), original.begin() + static_cast<std::ptrdiff_t>(body),
                 original.end());
    write_bytes(path, older);
    auto loaded = HnswBackend::load_from_file(path, kDimension, HnswConfig{});
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*(*loaded)->search(vectors[7], 10), *backend->search(vectors[7], 10));
    put_u32(older, 0, 0x7fffffff);  // a vector count far beyond the file
    write_bytes(path, older);
    auto refused = HnswBackend::load_from_file(path, kDimension, HnswConfig{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "USearch error: damaged index file: truncated vectors");
  }
  const std::vector<Case> cases = {
      {"graph size far beyond the file", header, 0x7fffffff, "member counts do not match"},
      {"neighbour slot past the end", link_at, 100000, "neighbour link out of range"},
      {"level-1 link to a level-0 node", link_at, static_cast<std::uint32_t>(low_slot),
       "neighbour link out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    put_u32(bytes, c.offset, c.value);
    write_bytes(path, bytes);
    auto loaded = HnswBackend::load_from_file(path, kDimension, HnswConfig{});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              std::string("USearch error: damaged index file: ") + c.problem);
  }
}

}  // namespace
}  // namespace tessaradb
