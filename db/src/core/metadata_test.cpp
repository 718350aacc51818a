/*
 * Tests that metadata values compare by kind as well as value, that == and identical differ on
 * signed zeros, the payload size and debug text of each kind, and when a MemoryEntry needs the
 * extended record layout. Each test builds its values directly and checks them case by case.
 */
#include "core/metadata.hpp"

#include <gtest/gtest.h>

#include "core/memory_entry.hpp"

namespace tessaradb {
namespace {

TEST(MetadataValue, KindsNeverCompareEqualAcrossEachOther) {
  // All five hold the number three in a different kind, and the loop expects each one to equal
  // only itself.
  const MetadataValue values[] = {"3", std::int64_t{3}, 3.0, true,
                                  MetadataValue::List{std::int64_t{3}}};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (std::size_t j = 0; j < std::size(values); ++j) {
      SCOPED_TRACE(debug_string(values[i]) + " vs " + debug_string(values[j]));
      EXPECT_EQ(values[i] == values[j], i == j);
    }
  }
  EXPECT_TRUE(MetadataValue("v") == "v");
  EXPECT_FALSE(MetadataValue(1) == "1");
  // A plain int literal picks the integral constructor, so it becomes an Int rather than a Bool or
  // a Float.
  EXPECT_EQ(MetadataValue(7).kind(), MetadataValue::Kind::Int) << "int literals are integers";
  EXPECT_EQ(MetadataValue(false).kind(), MetadataValue::Kind::Bool);
}

TEST(MetadataValue, ZerosAreEqualButNotIdentical) {
  const MetadataValue zero = 0.0, negative = -0.0;
  EXPECT_TRUE(zero == negative);
  // identical compares bit patterns, and the sign bit of -0.0 differs from that of 0.0.
  EXPECT_FALSE(zero.identical(negative)) << "their bytes on disk differ";
  EXPECT_FALSE(identical_metadata({{"k", zero}}, {{"k", negative}}));
  EXPECT_TRUE(identical_metadata({{"k", MetadataValue::List{1.5, "a"}}},
                                 {{"k", MetadataValue::List{1.5, "a"}}}));
}

TEST(MetadataValue, PayloadSizeAndDebugForm) {
  struct Case {
    MetadataValue value;
    std::uint64_t size;
    const char* text;
  };
  // The list case sums its elements: 2 bytes for "ab", 8 for the integer and 1 for the bool make
  // 11.
  const Case cases[] = {
      {"abc", 3, "\"abc\""},
      {std::int64_t{-5}, 8, "-5"},
      {2.5, 8, "2.5"},
      {true, 1, "true"},
      {MetadataValue::List{"ab", std::int64_t{1}, false}, 11, "[\"ab\", 1, false]"},
      {MetadataValue::List{}, 0, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.payload_size(), c.size);
    EXPECT_EQ(debug_string(c.value), c.text);
  }
}

TEST(MemoryEntry, ExtendedRecordOnlyForTheNewFields) {
  MemoryEntry plain;
  plain.created_at = 100;
  plain.importance = 0.75f;
  plain.metadata = {{"k", "v"}};
  EXPECT_FALSE(plain.needs_extended_record());

  MemoryEntry same_second = plain;
  same_second.updated_at = 100;
  EXPECT_FALSE(same_second.needs_extended_record()) << "an update time equal to the creation";
  EXPECT_TRUE(same_second == plain) << "update times compare as updated_time()";

  MemoryEntry keyed = plain, updated = plain, typed = plain, listed = plain;
  // An empty key still counts as a key that is set.
  keyed.key = "";
  updated.updated_at = 101;
  // A non-string value means the metadata is no longer string metadata.
  typed.metadata["n"] = 1;
  listed.metadata["tags"] = MetadataValue::List{"a"};
  for (const MemoryEntry* e : {&keyed, &updated, &typed, &listed}) {
    EXPECT_TRUE(e->needs_extended_record());
    EXPECT_FALSE(*e == plain);
  }
  EXPECT_EQ(updated.updated_time(), 101u);
  EXPECT_EQ(plain.updated_time(), 100u);
}

}  // namespace
}  // namespace tessaradb
