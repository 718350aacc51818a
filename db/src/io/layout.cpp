/*
 * Computes every path of a database directory from fixed names, without touching the disk. The
 * accessors join the directory with a constant name. Temporary and quarantine names are derived
 * from the target path passed in, so a writer and the cleanup at open arrive at the same name.
 * Each parser accepts an entry only when formatting its parsed value gives the exact name back.
 */
#include "io/layout.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "io/file.hpp"

namespace tessaradb {
namespace {

constexpr const char* kLogName = "tessaradb.wal";
constexpr const char* kSegmentsName = "segments";
constexpr const char* kCheckpointName = "tessaradb.ckpt";
constexpr const char* kHnswName = "tessaradb.hnsw";
constexpr const char* kManifestName = "tessaradb.manifest";
constexpr std::string_view kQuarantineInfix = ".quarantine-";
constexpr std::string_view kSegmentSuffix = ".seg";

// Ties the header's constant to the u32 range, so a change to it fails the build instead of
// letting parse_segment_file_name accept 4294967295.
static_assert(kMaxSegmentNumber == std::numeric_limits<std::uint32_t>::max() - 1);

// The prefix of a compaction folder's name, up to its stamp.
std::string compaction_prefix(const std::filesystem::path& segments_dir, CompactionFolder kind) {
  // Stripping the trailing separator makes "/db/segments/" yield "segments", as the tests check; a
  // path such as "/" still has no name, so the default is used instead of a prefix starting with a
  // dot.
  std::string name = without_trailing_separator(segments_dir).filename().string();
  if (name.empty()) name = kSegmentsName;
  return name + (kind == CompactionFolder::Rewrite ? ".compact." : ".backup.");
}

}  // namespace

std::filesystem::path DatabaseLayout::log() const { return directory_ / kLogName; }

std::filesystem::path DatabaseLayout::segments() const { return directory_ / kSegmentsName; }

std::filesystem::path DatabaseLayout::checkpoint() const { return directory_ / kCheckpointName; }

std::filesystem::path DatabaseLayout::hnsw() const { return directory_ / kHnswName; }

std::filesystem::path DatabaseLayout::manifest() const { return directory_ / kManifestName; }

std::vector<std::filesystem::path> DatabaseLayout::database_files() const {
  return {manifest(), log(), checkpoint(), hnsw()};
}

// The order here is what layout_test pins; the log contributes two temporaries: its prefix cut and
// its quarantine write.
std::vector<std::filesystem::path> DatabaseLayout::rewrite_temporaries() const {
  return {checkpoint_temporary_for(checkpoint()), log_rewrite_temporary_for(log()),
          hnsw_temporary_for(hnsw()), manifest_temporary_for(manifest()),
          log_quarantine_temporary_for(log())};
}

std::filesystem::path checkpoint_temporary_for(const std::filesystem::path& checkpoint) {
  return replace_extension(checkpoint, "ckpt.tmp");
}

std::filesystem::path log_rewrite_temporary_for(const std::filesystem::path& log) {
  return replace_extension(log, "wal.trunc.tmp");
}

std::filesystem::path hnsw_temporary_for(const std::filesystem::path& hnsw) {
  return hnsw.string() + ".tmp";
}

std::filesystem::path manifest_temporary_for(const std::filesystem::path& manifest) {
  return manifest.string() + ".tmp";
}

std::filesystem::path log_quarantine_for(const std::filesystem::path& log, std::uint64_t number) {
  return log.string() + std::string(kQuarantineInfix) + std::to_string(number);
}

std::filesystem::path log_quarantine_temporary_for(const std::filesystem::path& log) {
  return log.string() + ".quarantine.tmp";
}

std::optional<std::uint64_t> log_quarantine_number(const std::filesystem::path& log,
                                                   std::string_view name) {
  const std::string prefix = log.filename().string() + std::string(kQuarantineInfix);
  // The strict size comparison rejects the bare prefix, so "tessaradb.wal.quarantine-" with no
  // digits gives none before any parsing.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars must consume every remaining character and must not overflow; zero is refused
  // because quarantine numbers start at 1.
  if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  // Formatting back rules out a leading zero: "03" parses to 3, but to_string(3) is "3", so the
  // name is not one log_quarantine_for produces.
  if (std::to_string(value) != digits) return std::nullopt;  // "+3", "03"
  return value;
}

std::filesystem::path compaction_folder_for(const std::filesystem::path& segments_dir,
                                            CompactionFolder kind, std::string_view stamp) {
  return parent_directory(without_trailing_separator(segments_dir)) /
         (compaction_prefix(segments_dir, kind) + std::string(stamp));
}

std::optional<std::string> compaction_folder_stamp(const std::filesystem::path& segments_dir,
                                                   CompactionFolder kind, std::string_view name) {
  const std::string prefix = compaction_prefix(segments_dir, kind);
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view stamp = name.substr(prefix.size());
  // Only digits are required, not a number: the stamp is returned as text, so "0042" keeps its
  // leading zeros; the size check above has already ruled out an empty stamp.
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(stamp);
}

std::string segment_file_name(std::uint32_t segment) {
  char buffer[16];
  // At most ten digits (4294967295) plus the terminator fit the 16-byte buffer; %06u pads 42 to
  // "000042" but leaves 1234567 at seven digits.
  std::snprintf(buffer, sizeof buffer, "%06u", static_cast<unsigned>(segment));
  return std::string(buffer) + std::string(kSegmentSuffix);
}

std::optional<std::uint32_t> parse_segment_file_name(std::string_view name) {
  if (name.size() <= kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSegmentSuffix.size());
  // The digit check runs first, so signs, spaces and letters never reach from_chars.
  if (!std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  if (ec != std::errc{} || end != stem.data() + stem.size()) return std::nullopt;
  // The round trip rejects any padding other than segment_file_name's: "42.seg" and "0000042.seg"
  // both format back as "000042.seg", so both give none.
  if (value > kMaxSegmentNumber || segment_file_name(value) != name) return std::nullopt;
  return value;
}

}  // namespace tessaradb
