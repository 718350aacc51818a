#include "storage/serialization.hpp"

#include "storage/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "testing/allocation_tracking.hpp"
#include "testing/storage_damage.hpp"
#include "testing/storage_records.hpp"

namespace tessaradb {
namespace {

using testing::bytes;
using testing::make_entry;
using testing::minimal_entry;

std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The error text of a failed decode, or "decoded" when it succeeded.
template <typename R>
std::string error_message(const R& result) {
  return result ? std::string("decoded") : result.error().message();
}

const std::vector<std::byte> kEnvelope = bytes({0xFF, 0, 0, 0, 0});

TEST(Serialization, MinimalEntryIs45BytesAnd50Enveloped) {
  const auto bare = bytes({
      7, 0, 0, 0, 0, 0, 0, 0,  // id
      0, 0, 0, 0, 0, 0, 0, 0,  // namespace: empty string
      0, 0, 0, 0, 0, 0, 0, 0,  // content: empty bytes
      0,                       // embedding: absent
      0, 0, 0, 0, 0, 0, 0, 0,  // metadata: no pairs
      0, 0, 0, 0, 0, 0, 0, 0,  // created_at
      0, 0, 0, 0,              // importance 0.0
  });
  ASSERT_EQ(bare.size(), 45u);
  EXPECT_EQ(encoded_size(minimal_entry(7)), 45u);
  auto enveloped = serialize_versioned(minimal_entry(7));
  ASSERT_TRUE(enveloped);
  EXPECT_EQ(*enveloped, concat(kEnvelope, bare));

  auto decoded = deserialize_versioned<MemoryEntry>(*enveloped);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, minimal_entry(7));
}

TEST(Serialization, FullEntryGoldenBytes) {
  MemoryEntry e;
  e.id = MemoryId{0x0102};
  e.namespace_ = "ab";
  e.content = "x";
  e.embedding = std::vector<float>{1.0f};
  e.metadata = {{"k", "v"}};
  e.created_at = 5;
  e.importance = 0.5f;
  const auto expected = bytes({
      0x02, 0x01, 0, 0, 0, 0, 0, 0,          // id
      2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',      // namespace
      1, 0, 0, 0, 0, 0, 0, 0, 'x',           // content
      1,                                     // embedding: present
      1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F,  //   one value, 1.0f
      1, 0, 0, 0, 0, 0, 0, 0,                // one metadata pair
      1, 0, 0, 0, 0, 0, 0, 0, 'k',           //   key
      1, 0, 0, 0, 0, 0, 0, 0, 'v',           //   value
      5, 0, 0, 0, 0, 0, 0, 0,                // created_at
      0, 0, 0, 0x3F,                         // importance 0.5f
  });
  EXPECT_EQ(encoded_size(e), expected.size());
  EXPECT_EQ(expected.size(), 45u + 2 + 1 + (8 + 4) + (16 + 2));
  auto enveloped = serialize_versioned(e);
  ASSERT_TRUE(enveloped);
  EXPECT_EQ(*enveloped, concat(kEnvelope, expected));
}

TEST(Serialization, CommandGoldenBytes) {
  struct Case {
    const char* name;
    Command command;
    std::vector<std::byte> bare;
  };
  auto insert_bare = bytes({0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  insert_bare.resize(4 + 45);  // the rest of the minimal entry is zero bytes
  const Case cases[] = {
      {"delete 7", DeleteMemory{MemoryId{7}}, bytes({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})},
      {"add edge", AddEdge{MemoryId{1}, MemoryId{2}, "r"},
       bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
              'r'})},
      {"remove edge", RemoveEdge{MemoryId{3}, MemoryId{4}},
       bytes({3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"insert", InsertMemory{minimal_entry(9)}, insert_bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded_size(c.command), c.bare.size());
    auto enveloped = serialize_versioned(c.command);
    ASSERT_TRUE(enveloped);
    EXPECT_EQ(*enveloped, concat(kEnvelope, c.bare));
    // The pre-envelope form decodes to the same command.
    auto from_bare = deserialize_versioned<Command>(c.bare);
    ASSERT_TRUE(from_bare);
    EXPECT_EQ(*from_bare, c.command);
  }
  auto del = serialize_versioned(Command{DeleteMemory{MemoryId{7}}});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, bytes({0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

// Storage format version 2: the extended entry (typed metadata, key, updated_at) in a segment
// record (envelope index 1) and in command tag 4, and RemoveEdgeLabel as tag 5.
TEST(Serialization, ExtendedRecordsGoldenBytes) {
  MemoryEntry e;
  e.id = MemoryId{0x0102};
  e.namespace_ = "ab";
  e.content = "x";
  e.embedding = std::vector<float>{1.0f};
  e.metadata = {{"b", true},
                {"f", 0.5},
                {"i", std::int64_t{-2}},
                {"l", MetadataValue::List{"s", std::int64_t{1}}},
                {"s", "v"}};
  e.created_at = 5;
  e.importance = 0.5f;
  e.key = "k1";
  e.updated_at = 9;
  const auto entry = bytes({
      0x02, 0x01, 0, 0, 0, 0, 0, 0,              // id
      2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',          // namespace
      1, 0, 0, 0, 0, 0, 0, 0, 'x',               // content
      1,                                         // embedding: present
      1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F,  //   one value, 1.0f
      5, 0, 0, 0, 0, 0, 0, 0,                    // five metadata pairs, each key then kind
      1, 0, 0, 0, 0, 0, 0, 0, 'b', 3, 1,         //   bool true
      1, 0, 0, 0, 0, 0, 0, 0, 'f', 2,            //   double 0.5
      0, 0, 0, 0, 0, 0, 0xE0, 0x3F,              //
      1, 0, 0, 0, 0, 0, 0, 0, 'i', 1,            //   integer -2
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      1, 0, 0, 0, 0, 0, 0, 0, 'l', 4,            //   list of two
      2, 0, 0, 0, 0, 0, 0, 0,                    //
      0, 1, 0, 0, 0, 0, 0, 0, 0, 's',            //     string "s"
      1, 1, 0, 0, 0, 0, 0, 0, 0,                 //     integer 1
      1, 0, 0, 0, 0, 0, 0, 0, 's', 0,            //   string "v"
      1, 0, 0, 0, 0, 0, 0, 0, 'v',               //
      5, 0, 0, 0, 0, 0, 0, 0,                    // created_at
      0, 0, 0, 0x3F,                             // importance 0.5f
      1, 2, 0, 0, 0, 0, 0, 0, 0, 'k', '1',       // key: present, "k1"
      9, 0, 0, 0, 0, 0, 0, 0,                    // updated_at
  });
  ASSERT_TRUE(e.needs_extended_record());
  EXPECT_EQ(encoded_size(e), entry.size());
  auto record = serialize_versioned(e);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, concat(bytes({0xFF, 1, 0, 0, 0}), entry)) << "envelope index 1";
  auto decoded = deserialize_versioned<MemoryEntry>(*record);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, e);

  struct Case {
    const char* name;
    Command command;
    std::vector<std::byte> bare;
  };
  const Case cases[] = {
      {"insert extended", InsertMemory{e}, concat(bytes({4, 0, 0, 0}), entry)},
      {"remove edge label", RemoveEdgeLabel{MemoryId{3}, MemoryId{4}, "r"},
       bytes({5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
              'r'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storage_version_of(c.command), 2u);
    EXPECT_EQ(encoded_size(c.command), c.bare.size());
    auto enveloped = serialize_versioned(c.command);
    ASSERT_TRUE(enveloped);
    EXPECT_EQ(*enveloped, concat(kEnvelope, c.bare));
    auto back = deserialize_versioned<Command>(*enveloped);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.command);
  }
}

// Only what needs the new fields is written in the new layout: a memory with a same-second
// update time and string metadata is the original record, byte for byte.
TEST(Serialization, OriginalLayoutWhenNoNewFieldIsNeeded) {
  MemoryEntry plain = make_entry(4);
  MemoryEntry touched = plain;
  touched.updated_at = touched.created_at;
  auto a = serialize_versioned(plain);
  auto b = serialize_versioned(touched);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[1], std::byte{0}) << "envelope index 0";
  EXPECT_EQ(command_tag(InsertMemory{touched}), 0u);
  EXPECT_EQ(storage_version_of(InsertMemory{touched}), 1u);
  for (const Command& c : testing::one_of_each_command()) {
    EXPECT_EQ(storage_version_of(c), command_tag(c) == 6 ? 3u : command_tag(c) >= 4 ? 2u : 1u);
  }
}

TEST(Serialization, TypedMetadataRoundTrips) {
  const MetadataValue values[] = {
      "", "text", std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(), 0.0, -0.0, 1e308, -2.5e-300, true, false,
      MetadataValue::List{}, MetadataValue::List{"a", std::int64_t{-1}, 3.25, true}};
  for (const MetadataValue& value : values) {
    SCOPED_TRACE(debug_string(value));
    MemoryEntry e = minimal_entry(1);
    e.metadata = {{"k", value}};
    e.key = "k";  // the extended layout, even for a string value
    auto decoded = deserialize_versioned<MemoryEntry>(*serialize_versioned(e));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(identical_metadata(decoded->metadata, e.metadata));
  }
}

// An unknown command tag or envelope index is a newer format; damage of a known record is not.
TEST(Serialization, NewerFormatsAreToldApartFromDamage) {
  auto tag_7 = *serialize_versioned(Command{DeleteMemory{MemoryId{7}}});
  tag_7[5] = std::byte{7};
  auto command_envelope_1 = *serialize_versioned(Command{DeleteMemory{MemoryId{7}}});
  command_envelope_1[1] = std::byte{1};
  auto entry_envelope_2 = *serialize_versioned(testing::make_extended_entry(2));
  entry_envelope_2[1] = std::byte{2};
  auto truncated = *serialize_versioned(Command{InsertMemory{testing::make_extended_entry(2)}});
  truncated.resize(truncated.size() - 1);

  auto newer = [](const auto& result) { return !result && result.error().is_newer_format; };
  EXPECT_TRUE(newer(deserialize_versioned<Command>(tag_7)));
  EXPECT_TRUE(newer(deserialize_versioned<Command>(command_envelope_1)));
  auto entry = deserialize_versioned<MemoryEntry>(entry_envelope_2);
  EXPECT_TRUE(newer(entry));
  EXPECT_EQ(entry.error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  auto cut = deserialize_versioned<Command>(truncated);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().is_newer_format);
}

// Storage format version 3: a batch is tag 6, a u64 count, then each command as written alone.
// A batch inside a batch, a count beyond the bytes or a torn item is damage, not a newer format.
TEST(Serialization, BatchGoldenBytes) {
  const Command batch = CommandBatch{{DeleteMemory{MemoryId{7}}, InsertMemory{minimal_entry(9)}}};
  auto insert_bare = bytes({0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
  insert_bare.resize(4 + 45);
  const auto bare = concat(concat(bytes({6, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}),
                                  bytes({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0})),
                           insert_bare);
  EXPECT_EQ(command_tag(batch), 6u);
  EXPECT_EQ(storage_version_of(batch), 3u);
  EXPECT_EQ(encoded_size(batch), bare.size());
  auto enveloped = serialize_versioned(batch);
  ASSERT_TRUE(enveloped);
  EXPECT_EQ(*enveloped, concat(kEnvelope, bare));
  auto back = deserialize_versioned<Command>(*enveloped);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, batch);
  EXPECT_EQ(encoded_size(Command{CommandBatch{}}), 12u) << "an empty batch is its tag and count";

  auto nested = concat(bytes({6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}),
                       bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto too_many = bare;
  too_many[4] = std::byte{3};
  auto torn = bare;
  torn.pop_back();
  for (const auto& damaged : {nested, too_many, torn}) {
    auto decoded = deserialize_versioned<Command>(concat(kEnvelope, damaged));
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().is_newer_format) << decoded.error().message();
  }
  EXPECT_EQ(deserialize_versioned<Command>(concat(kEnvelope, nested)).error().message(),
            "a command batch inside a command batch");
}

TEST(Serialization, TypedMetadataDecodeFailures) {
  MemoryEntry e = minimal_entry(1);
  e.key = "";
  e.metadata = {{"k", true}};
  const auto valid = *serialize_versioned(e);
  // The value's kind byte follows the envelope (5), id (8), namespace (8), content (8), the
  // embedding's tag (1), the pair count (8) and the key "k" (9).
  const std::size_t kind_at = 5 + 8 + 8 + 8 + 1 + 8 + 9;
  ASSERT_EQ(valid[kind_at], std::byte{3});
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t payload;
    const char* message_part;
  };
  const Case cases[] = {
      {"unknown kind", 5, 1, "metadata scalar kind"},
      {"bool 2", 3, 2, "expected bool 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = valid;
    input[kind_at] = std::byte{c.kind};
    input[kind_at + 1] = std::byte{c.payload};
    auto decoded = deserialize_versioned<MemoryEntry>(input);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().message().find(c.message_part), std::string::npos)
        << decoded.error().message();
    EXPECT_FALSE(decoded.error().is_newer_format);
  }

  MemoryEntry nested = minimal_entry(1);
  nested.metadata = {{"k", MetadataValue::List{true}}};
  auto list = *serialize_versioned(nested);
  // The list's one element: its kind byte sits after the list kind (1) and count (8).
  list[kind_at + 1 + 8] = std::byte{4};
  EXPECT_FALSE(deserialize_versioned<MemoryEntry>(list)) << "lists do not nest";

  MemoryEntry real = minimal_entry(1);
  real.metadata = {{"k", 1.0}};
  auto nan = *serialize_versioned(real);
  for (std::size_t i = 0; i < 8; ++i) nan[kind_at + 1 + i] = std::byte{0xFF};
  auto decoded = deserialize_versioned<MemoryEntry>(nan);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "non-finite float in metadata");
}

TEST(Serialization, EveryCommandRoundTrips) {
  for (const Command& command : testing::one_of_each_command()) {
    SCOPED_TRACE(command.index());
    auto encoded = serialize_versioned(command);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), kEnvelopeHeaderBytes + encoded_size(command));
    auto decoded = deserialize_versioned<Command>(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, command);
  }
}

TEST(Serialization, StridedEmbeddingEncodesLikeItsContiguousCopy) {
  // A view reading every third float of a shared buffer, longer than the encoder's gather chunk.
  constexpr std::uint32_t kSize = 150;
  auto storage = std::make_shared<std::vector<float>>(3 * kSize);
  for (std::size_t i = 0; i < storage->size(); ++i) (*storage)[i] = static_cast<float>(i) - 0.5f;
  MemoryEntry viewed = minimal_entry(4);
  viewed.embedding = Embedding::view(storage, storage->data() + 1, kSize, 3);
  MemoryEntry owned = viewed;
  owned.embedding = viewed.embedding.to_vector();
  ASSERT_FALSE(viewed.embedding.is_contiguous());
  auto a = serialize_versioned(viewed);
  auto b = serialize_versioned(owned);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), kEnvelopeHeaderBytes + encoded_size(viewed));
  auto decoded = deserialize_versioned<MemoryEntry>(*a);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(identical_bits(decoded->embedding, viewed.embedding));
  EXPECT_EQ(decoded->embedding[kSize - 1], (*storage)[1 + 3 * (kSize - 1)]);
}

TEST(Serialization, FloatsKeepTheirBitPatterns) {
  MemoryEntry e = minimal_entry(1);
  e.embedding = std::vector<float>{-0.0f, INFINITY, 1e-45f, -3.5f};
  e.importance = NAN;
  auto encoded = serialize_versioned(e);
  ASSERT_TRUE(encoded);
  auto decoded = deserialize_versioned<MemoryEntry>(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::signbit(decoded->embedding[0]));
  EXPECT_EQ(decoded->embedding[1], INFINITY);
  EXPECT_EQ(decoded->embedding[2], 1e-45f);
  EXPECT_TRUE(std::isnan(decoded->importance));
}

TEST(Serialization, DecodeFailures) {
  const auto del = *serialize_versioned(Command{DeleteMemory{MemoryId{7}}});
  auto envelope_index_1 = del;
  envelope_index_1[1] = std::byte{1};
  auto variant_7 = del;
  variant_7[5] = std::byte{7};
  auto bad_tag = *serialize_versioned(minimal_entry(1));
  bad_tag[5 + 24] = std::byte{2};  // the embedding's option tag
  MemoryEntry with_ns = minimal_entry(1);
  with_ns.namespace_ = "ab";
  auto bad_utf8 = *serialize_versioned(with_ns);
  bad_utf8[5 + 16] = std::byte{0xC3};  // a lead byte followed by an ASCII byte
  auto huge_count = *serialize_versioned(minimal_entry(1));
  huge_count[5 + 8 + 7] = std::byte{0x7F};  // namespace length near 2^63

  struct Case {
    const char* name;
    std::vector<std::byte> input;
    bool is_entry;  // decode as a MemoryEntry, else as a Command
    const char* message_part;
  };
  const Case cases[] = {
      {"empty payload", {}, false, "unexpected end of input"},
      {"marker and three bytes", bytes({0xFF, 0, 0, 0}), false, "unexpected end of input"},
      {"envelope index 1", envelope_index_1, false, "variant index 0 <= i < 1"},
      {"command variant 7", variant_7, false, "variant index 0 <= i < 7"},
      {"truncated delete", std::vector<std::byte>(del.begin(), del.end() - 1), false,
       "unexpected end of input"},
      {"option tag 2", bad_tag, true, "option tag"},
      {"invalid utf-8", bad_utf8, true, "utf-8"},
      {"count beyond input", huge_count, true, "exceeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message =
        c.is_entry ? error_message(deserialize_versioned<MemoryEntry>(c.input))
                   : error_message(deserialize_versioned<Command>(c.input));
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  auto variant = deserialize_versioned<Command>(variant_7);
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error().message(),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");
}

TEST(Serialization, BareEntryWhoseIdEndsInFFIsTakenForAnEnvelope) {
  auto encoded = serialize_versioned(minimal_entry(0x01FF));
  ASSERT_TRUE(encoded);
  const std::vector<std::byte> bare(encoded->begin() + kEnvelopeHeaderBytes, encoded->end());
  ASSERT_EQ(bare[0], std::byte{0xFF});
  EXPECT_FALSE(deserialize_versioned<MemoryEntry>(bare));
}

TEST(Serialization, TrailingBytesAreIgnored) {
  auto encoded = *serialize_versioned(Command{RemoveEdge{MemoryId{1}, MemoryId{2}}});
  encoded.push_back(std::byte{0xAB});
  encoded.push_back(std::byte{0xCD});
  auto decoded = deserialize_versioned<Command>(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (Command{RemoveEdge{MemoryId{1}, MemoryId{2}}}));
}

TEST(Serialization, MetadataPairsInAnyOrderDecodeEqual) {
  MemoryEntry e = minimal_entry(3);
  e.metadata = {{"a", "1"}, {"b", "2"}};
  auto forward = *serialize_versioned(e);
  // Swap the two pairs (each is 8 + 1 + 8 + 1 = 18 bytes) after the count.
  const std::size_t pairs_at = kEnvelopeHeaderBytes + 8 + 8 + 8 + 1 + 8;
  auto swapped = forward;
  std::copy(forward.begin() + pairs_at, forward.begin() + pairs_at + 18,
            swapped.begin() + pairs_at + 18);
  std::copy(forward.begin() + pairs_at + 18, forward.begin() + pairs_at + 36,
            swapped.begin() + pairs_at);
  ASSERT_NE(forward, swapped);
  auto a = deserialize_versioned<MemoryEntry>(forward);
  auto b = deserialize_versioned<MemoryEntry>(swapped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, e);
}

StateMachine sample_state() {
  StateMachine state;
  for (std::uint64_t id = 1; id <= 5; ++id) state.insert_memory(make_entry(id, 3));
  EXPECT_TRUE(state.add_edge(MemoryId{1}, MemoryId{2}, "next"));
  EXPECT_TRUE(state.add_edge(MemoryId{1}, MemoryId{3}, "also"));
  EXPECT_TRUE(state.add_edge(MemoryId{2}, MemoryId{1}, ""));
  EXPECT_TRUE(state.delete_memory(MemoryId{3}));  // leaves 1's list holding only 1 -> 2
  MemoryEntry same_time = make_entry(6, 0);
  same_time.created_at = make_entry(2).created_at;
  state.insert_memory(same_time);
  return state;
}

TEST(Checkpoint, EmptyStateIs36Bytes) {
  const auto encoded = encode_checkpoint(0x0A, StateMachine{});
  EXPECT_EQ(encoded, bytes({1, 0, 0, 0,                  // version
                            0x0A, 0, 0, 0, 0, 0, 0, 0,   // last_applied_id
                            0, 0, 0, 0, 0, 0, 0, 0,      // memories
                            0, 0, 0, 0, 0, 0, 0, 0,      // graph
                            0, 0, 0, 0, 0, 0, 0, 0}));   // temporal index
}

TEST(Checkpoint, StateRoundTrips) {
  const StateMachine state = sample_state();
  const auto encoded = encode_checkpoint(42, state);
  EXPECT_EQ(encoded.size(), kCheckpointHeaderBytes + encoded_size(state));
  auto decoded = decode_checkpoint(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->version, 1u);
  EXPECT_EQ(decoded->last_applied_id, 42u);
  EXPECT_TRUE(decoded->state_machine == state);
  // The reverse-edge index is rebuilt: deleting 2 removes 1's edge to it.
  StateMachine restored = decoded->state_machine;
  ASSERT_TRUE(restored.delete_memory(MemoryId{2}));
  auto neighbours = restored.get_neighbors(MemoryId{1});
  ASSERT_TRUE(neighbours);
  EXPECT_TRUE(neighbours->empty());
}

TEST(Checkpoint, Version2OnlyWhileAMemoryNeedsIt) {
  StateMachine state;
  MemoryEntry keyed = minimal_entry(1);
  keyed.key = "k";
  state.insert_memory(keyed);
  const auto encoded = encode_checkpoint(7, state);
  EXPECT_EQ(encoded, bytes({2, 0, 0, 0,                  // version 2
                            7, 0, 0, 0, 0, 0, 0, 0,      // last_applied_id
                            1, 0, 0, 0, 0, 0, 0, 0,      // one memory
                            1, 0, 0, 0, 0, 0, 0, 0,      //   under its id
                            1, 0, 0, 0, 0, 0, 0, 0,      //   id
                            0, 0, 0, 0, 0, 0, 0, 0,      //   namespace
                            0, 0, 0, 0, 0, 0, 0, 0,      //   content
                            0,                           //   no embedding
                            0, 0, 0, 0, 0, 0, 0, 0,      //   no metadata
                            0, 0, 0, 0, 0, 0, 0, 0,      //   created_at
                            0, 0, 0, 0,                  //   importance
                            1, 1, 0, 0, 0, 0, 0, 0, 0,   //   key: present,
                            'k',                         //     "k"
                            0, 0, 0, 0, 0, 0, 0, 0,      //   updated_at
                            0, 0, 0, 0, 0, 0, 0, 0,      // graph
                            1, 0, 0, 0, 0, 0, 0, 0,      // temporal index: one time,
                            0, 0, 0, 0, 0, 0, 0, 0,      //   0,
                            1, 0, 0, 0, 0, 0, 0, 0,      //   one id,
                            1, 0, 0, 0, 0, 0, 0, 0}));   //   1
  auto decoded = decode_checkpoint(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->version, 2u);
  EXPECT_TRUE(decoded->state_machine == state);
  ASSERT_NE(decoded->state_machine.find_by_key("", "k"), nullptr) << "the key index is rebuilt";

  // Once the memory no longer needs the extended layout, the checkpoint is version 1 again.
  state.insert_memory(minimal_entry(1));
  EXPECT_EQ(encode_checkpoint(7, state)[0], std::byte{1});
}

// Version 3: the id high-water mark after last_applied_id, a form byte before each memory (each
// in the layout it needs), and the CRC-32/CKSUM of everything before it as the trailer.
TEST(Checkpoint, Version3CarriesTheIdMarkFormsAndAChecksum) {
  StateMachine state;
  state.insert_memory(minimal_entry(1));
  MemoryEntry keyed = minimal_entry(2);
  keyed.key = "k";
  state.insert_memory(keyed);
  state.insert_memory(minimal_entry(3));
  ASSERT_TRUE(state.delete_memory(MemoryId{3}));
  const auto encoded = encode_checkpoint(7, state, kChecksummedCheckpointVersion);
  EXPECT_EQ(encoded, bytes({3, 0, 0, 0,                  // version 3
                            7, 0, 0, 0, 0, 0, 0, 0,      // last_applied_id
                            3, 0, 0, 0, 0, 0, 0, 0,      // id high-water mark: 3, deleted
                            2, 0, 0, 0, 0, 0, 0, 0,      // two memories
                            1, 0, 0, 0, 0, 0, 0, 0,      //   under id 1,
                            0,                           //   the original entry:
                            1, 0, 0, 0, 0, 0, 0, 0,      //   id
                            0, 0, 0, 0, 0, 0, 0, 0,      //   namespace
                            0, 0, 0, 0, 0, 0, 0, 0,      //   content
                            0,                           //   no embedding
                            0, 0, 0, 0, 0, 0, 0, 0,      //   no metadata
                            0, 0, 0, 0, 0, 0, 0, 0,      //   created_at
                            0, 0, 0, 0,                  //   importance
                            2, 0, 0, 0, 0, 0, 0, 0,      //   under id 2,
                            1,                           //   the extended entry:
                            2, 0, 0, 0, 0, 0, 0, 0,      //   id
                            0, 0, 0, 0, 0, 0, 0, 0,      //   namespace
                            0, 0, 0, 0, 0, 0, 0, 0,      //   content
                            0,                           //   no embedding
                            0, 0, 0, 0, 0, 0, 0, 0,      //   no metadata
                            0, 0, 0, 0, 0, 0, 0, 0,      //   created_at
                            0, 0, 0, 0,                  //   importance
                            1, 1, 0, 0, 0, 0, 0, 0, 0,   //   key: present,
                            'k',                         //     "k"
                            0, 0, 0, 0, 0, 0, 0, 0,      //   updated_at
                            0, 0, 0, 0, 0, 0, 0, 0,      // graph
                            1, 0, 0, 0, 0, 0, 0, 0,      // temporal index: one time,
                            0, 0, 0, 0, 0, 0, 0, 0,      //   0,
                            2, 0, 0, 0, 0, 0, 0, 0,      //   two ids,
                            1, 0, 0, 0, 0, 0, 0, 0,      //   1
                            2, 0, 0, 0, 0, 0, 0, 0,      //   2
                            52, 161, 228, 172}));  // CRC-32/CKSUM of the above
  auto decoded = decode_checkpoint(encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->version, 3u);
  EXPECT_TRUE(decoded->state_machine == state);
  EXPECT_EQ(decoded->state_machine.id_high_water(), 3u);
  ASSERT_NE(decoded->state_machine.find_by_key("", "k"), nullptr);

  // Any changed byte is refused before decoding; a form beyond 1 is refused by the decoder.
  auto flipped = encoded;
  flipped[60] ^= std::byte{0x04};
  EXPECT_EQ(error_message(decode_checkpoint(flipped)).substr(0, 26), "checksum mismatch: stored ");
  auto bad_form = encoded;
  bad_form[36] = std::byte{7};
  bad_form.resize(bad_form.size() - 4);
  const std::uint32_t crc = crc32_cksum(bad_form);
  for (int i = 0; i < 4; ++i) bad_form.push_back(std::byte(static_cast<std::uint8_t>(crc >> (8 * i))));
  EXPECT_EQ(error_message(decode_checkpoint(bad_form)),
            "invalid value: integer `7`, expected memory form 0 <= i < 2");
}

// Version 4 names a memory whose record is known by where it is (form 2) and writes the others
// whole; decoding asks the resolver for each named memory and keeps the references.
TEST(Checkpoint, Version4NamesRecordsByReference) {
  StateMachine state;
  state.insert_memory(minimal_entry(1));
  state.insert_memory(minimal_entry(2));
  RecordRefs refs;
  refs.insert_or_assign(1, RecordRef{0x0102, 3, 45, 0xA1B2C3D4});
  const auto encoded = encode_checkpoint(7, state, kReferenceCheckpointVersion, &refs);
  EXPECT_EQ(encoded, bytes({4, 0, 0, 0,                  // version 4
                            7, 0, 0, 0, 0, 0, 0, 0,      // last_applied_id
                            2, 0, 0, 0, 0, 0, 0, 0,      // id high-water mark
                            2, 0, 0, 0, 0, 0, 0, 0,      // two memories
                            1, 0, 0, 0, 0, 0, 0, 0,      //   under id 1,
                            2,                           //   a reference:
                            3, 0, 0, 0,                  //     segment 3
                            2, 1, 0, 0, 0, 0, 0, 0,      //     frame at offset 0x102
                            45, 0, 0, 0,                 //     payload of 45 bytes
                            0xD4, 0xC3, 0xB2, 0xA1,      //     with this checksum
                            2, 0, 0, 0, 0, 0, 0, 0,      //   under id 2,
                            0,                           //   the original entry, whole:
                            2, 0, 0, 0, 0, 0, 0, 0,      //   id
                            0, 0, 0, 0, 0, 0, 0, 0,      //   namespace
                            0, 0, 0, 0, 0, 0, 0, 0,      //   content
                            0,                           //   no embedding
                            0, 0, 0, 0, 0, 0, 0, 0,      //   no metadata
                            0, 0, 0, 0, 0, 0, 0, 0,      //   created_at
                            0, 0, 0, 0,                  //   importance
                            0, 0, 0, 0, 0, 0, 0, 0,      // graph
                            1, 0, 0, 0, 0, 0, 0, 0,      // temporal index: one time,
                            0, 0, 0, 0, 0, 0, 0, 0,      //   0,
                            2, 0, 0, 0, 0, 0, 0, 0,      //   two ids,
                            1, 0, 0, 0, 0, 0, 0, 0,      //   1
                            2, 0, 0, 0, 0, 0, 0, 0,      //   2
                            24, 154, 204, 162}));  // CRC-32/CKSUM of the above

  // Without segment files to read from, a reference cannot be decoded.
  EXPECT_NE(error_message(decode_checkpoint(encoded)).find("is a reference to a segment record"),
            std::string::npos);
  struct Source final : ByteSource {
    std::span<const std::byte> bytes;
    std::uint64_t size() const override { return bytes.size(); }
    std::size_t read(std::uint64_t offset, std::span<std::byte> out) override {
      const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - offset);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
      return n;
    }
  };
  std::vector<std::pair<std::uint64_t, RecordRef>> asked;
  const RecordResolver resolve = [&](MemoryId id, const RecordRef& ref)
      -> Result<MemoryEntry, SerializationError> {
    asked.emplace_back(id.value, ref);
    return minimal_entry(id.value);
  };
  Source source;
  source.bytes = encoded;
  auto decoded = decode_checkpoint(source, 64, {}, resolve);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->state_machine == state);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 1u);
  EXPECT_EQ(asked[0].second, (RecordRef{0x0102, 3, 45, 0xA1B2C3D4}));
  EXPECT_EQ(decoded->refs.size(), 1u);
  // A resolver that hands back another memory's record is refused.
  const RecordResolver wrong = [](MemoryId, const RecordRef&)
      -> Result<MemoryEntry, SerializationError> { return minimal_entry(9); };
  EXPECT_EQ(error_message(decode_checkpoint(source, 64, {}, wrong)),
            "memory stored under key 1 has id 9");
}

TEST(Checkpoint, UnsortedEdgeListsAreNormalised) {
  StateMachine state;
  state.insert_memory(minimal_entry(1));
  state.insert_memory(minimal_entry(2));
  ASSERT_TRUE(state.add_edge(MemoryId{1}, MemoryId{2}, "a"));
  ASSERT_TRUE(state.add_edge(MemoryId{1}, MemoryId{2}, "b"));
  auto encoded = encode_checkpoint(0, state);
  // Swap the relation letters of the two edges: the stored list becomes b, a.
  std::size_t first = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == std::byte{'a'}) first = i;
  }
  ASSERT_EQ(encoded[first + 17], std::byte{'b'});
  std::swap(encoded[first], encoded[first + 17]);
  auto decoded = decode_checkpoint(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->state_machine == state);
}

TEST(Checkpoint, MemoryUnderAnotherKeyIsRefused) {
  StateMachine state;
  state.insert_memory(minimal_entry(1));
  auto encoded = encode_checkpoint(0, state);
  encoded[kCheckpointHeaderBytes + 8] = std::byte{2};  // the key of the only memory
  auto decoded = decode_checkpoint(encoded);
  ASSERT_FALSE(decoded);
}

// Damaged encodings of every record type never crash, never read out of bounds (the sanitizer
// build checks that) and never allocate more than a small multiple of their own size.
TEST(SerializationMutation, DamagedInputFailsCleanly) {
  std::vector<std::vector<std::byte>> commands;
  for (const Command& c : testing::one_of_each_command()) {
    commands.push_back(*serialize_versioned(c));
  }
  std::vector<std::vector<std::byte>> entries = {
      *serialize_versioned(make_entry(11, 16)), *serialize_versioned(minimal_entry(12)),
      *serialize_versioned(testing::make_extended_entry(13, 16))};
  StateMachine extended = sample_state();
  extended.insert_memory(testing::make_extended_entry(20, 3));
  std::vector<std::vector<std::byte>> checkpoints = {encode_checkpoint(5, sample_state()),
                                                     encode_checkpoint(5, extended)};

  std::mt19937 rng{12345};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto mutate = [&](std::vector<std::byte> input) {
    switch (pick(3)) {
      case 0:  // flip one to three bytes
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
          input[pick(input.size())] ^= std::byte(1 + pick(255));
        }
        break;
      case 1:  // truncate
        input.resize(pick(input.size()));
        break;
      default: {  // overwrite what may be a length or count with a large value
        static const std::uint64_t kValues[] = {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull,
                                                0xFFFFFFFFull, 1ull << 40, 1000, 3};
        const std::uint64_t value = kValues[pick(std::size(kValues))];
        const std::size_t at = pick(input.size());
        for (std::size_t i = 0; i < 8 && at + i < input.size(); ++i) {
          input[at + i] = std::byte(static_cast<std::uint8_t>(value >> (8 * i)));
        }
      }
    }
    return input;
  };
  // A batch's list of commands is the one allocation that may exceed the input: one Command per
  // 12 bytes (the smallest command) at most.
  auto largest_while = [&](std::size_t input_size, auto&& decode) {
    testing::start_allocation_tracking();
    decode();
    const std::size_t largest = testing::stop_allocation_tracking();
    const std::size_t batch_list = std::max(4 * input_size, sizeof(Command) * (input_size / 12));
    EXPECT_LE(largest, batch_list + 256) << "input of " << input_size << " bytes";
  };

  int failures = 0;
  for (int round = 0; round < 4000; ++round) {
    for (const auto& original : commands) {
      const auto input = mutate(original);
      largest_while(input.size(), [&] { failures += !deserialize_versioned<Command>(input); });
    }
    for (const auto& original : entries) {
      const auto input = mutate(original);
      largest_while(input.size(), [&] { failures += !deserialize_versioned<MemoryEntry>(input); });
    }
    for (const auto& original : checkpoints) {
      const auto input = mutate(original);
      largest_while(input.size(), [&] { failures += !decode_checkpoint(input); });
    }
  }
  EXPECT_GT(failures, 1000);  // the mutations do reach the error paths
}

}  // namespace
}  // namespace tessaradb
