#include "io/layout.hpp"

#include <algorithm>

#include "io/file.hpp"

namespace tessaradb {
namespace {

constexpr const char* kLogName = "tessaradb.wal";
constexpr const char* kSegmentsName = "segments";
constexpr const char* kCheckpointName = "tessaradb.ckpt";
constexpr const char* kHnswName = "tessaradb.hnsw";

// The prefix of a compaction folder's name, up to its stamp.
std::string compaction_prefix(const std::filesystem::path& segments_dir, CompactionFolder kind) {
  std::string name = without_trailing_separator(segments_dir).filename().string();
  if (name.empty()) name = kSegmentsName;
  return name + (kind == CompactionFolder::Rewrite ? ".compact." : ".backup.");
}

}  // namespace

std::filesystem::path DatabaseLayout::log() const { return directory_ / kLogName; }

std::filesystem::path DatabaseLayout::segments() const { return directory_ / kSegmentsName; }

std::filesystem::path DatabaseLayout::checkpoint() const { return directory_ / kCheckpointName; }

std::filesystem::path DatabaseLayout::hnsw() const { return directory_ / kHnswName; }

std::vector<std::filesystem::path> DatabaseLayout::rewrite_temporaries() const {
  return {checkpoint_temporary_for(checkpoint()), log_rewrite_temporary_for(log()),
          hnsw_temporary_for(hnsw())};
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
  if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(stamp);
}

}  // namespace tessaradb
