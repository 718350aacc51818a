#include "storage/checkpoint.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/layout.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

CheckpointError io_error(IoError e) { return CheckpointError{CheckpointError::Io{std::move(e)}}; }
CheckpointError serialization_error(SerializationError e) {
  return CheckpointError{CheckpointError::Serialization{std::move(e)}};
}
CheckpointError unsupported_version(std::uint32_t version) {
  CheckpointError error;
  error.kind.emplace<CheckpointError::UnsupportedVersion>(CheckpointError::UnsupportedVersion{version});
  return error;
}

// A checkpoint file read piece by piece while it is decoded; the first read failure is kept.
class FileByteSource final : public ByteSource {
 public:
  FileByteSource(ReadableFile& file, std::uint64_t size) : file_(file), size_(size) {}

  std::uint64_t size() const override { return size_; }
  std::size_t read(std::uint64_t offset, std::span<std::byte> out) override {
    if (failure_) return 0;
    auto got = file_.read_at(offset, out);
    if (!got) {
      failure_ = std::move(got).error();
      return 0;
    }
    // The decoder reads front to back without overlap, so the file's checksum comes along.
    if (offset == summed_) {
      crc_.update(std::span<const std::byte>(out.data(), *got));
      summed_ += *got;
    }
    return *got;
  }
  const std::optional<IoError>& failure() const { return failure_; }

  // The checksum of the whole file, reading whatever the decoder left unread.
  Result<std::uint32_t, IoError> checksum_of_all() {
    std::vector<std::byte> buffer;
    while (summed_ < size_) {
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - summed_, 1 << 20)));
      auto got = file_.read_at(summed_, buffer);
      if (!got) return std::move(got).error();
      if (*got == 0) break;  // the file shrank: the checksum covers what it holds
      crc_.update(std::span<const std::byte>(buffer.data(), *got));
      summed_ += *got;
    }
    return crc_.value();
  }

 private:
  ReadableFile& file_;
  std::uint64_t size_;
  std::optional<IoError> failure_;
  Crc32Accumulator crc_;
  std::uint64_t summed_ = 0;  // bytes [0, summed_) are in crc_
};

// The decoder holds this much of the file at a time, not the whole checkpoint (which is about as
// large as the state it holds).
constexpr std::size_t kCheckpointReadWindow = std::size_t{4} << 20;

}  // namespace

std::string CheckpointError::message() const {
  if (const auto* io = std::get_if<Io>(&kind)) return "IO error: " + io->inner.message();
  if (const auto* s = std::get_if<Serialization>(&kind)) {
    return "Serialization error: " + s->inner.message();
  }
  if (const auto* damaged = std::get_if<ChecksumMismatch>(&kind)) {
    return "The checkpoint file " + damaged->file + " is damaged: " +
           CheckpointChecksum{damaged->stored, damaged->computed}.message();
  }
  return "Unsupported checkpoint version: " +
         std::to_string(std::get<UnsupportedVersion>(kind).version);
}

Result<CheckpointRecord, CheckpointError> save_checkpoint(
    const std::filesystem::path& path, const StateMachine& state, const RecordRefs* refs,
    std::uint64_t last_applied_id, FileSystem& fs, const BeforeCheckpointReplace& before_replace) {
  if (path.has_parent_path()) {
    if (auto made = fs.create_directories(path.parent_path()); !made) {
      return io_error(std::move(made).error());
    }
  }
  const std::vector<std::byte> bytes =
      encode_checkpoint(last_applied_id, state, kNewestCheckpointVersion, refs);
  const CheckpointRecord record{0, crc32_cksum(bytes), bytes.size()};
  if (before_replace) {
    if (auto ready = before_replace(record); !ready) return io_error(std::move(ready).error());
  }
  const auto temp = checkpoint_temporary_for(path);
  if (auto written = durable_rewrite(fs, path, temp, bytes); !written) {
    return io_error(std::move(written).error());
  }
  return record;
}

Result<std::optional<CheckpointData>, CheckpointError> load_checkpoint(
    const std::filesystem::path& path, FileSystem& fs, const DecodedEntryHook& on_entry,
    const RecordResolver& resolve) {
  auto file = fs.open_readable(path);
  if (!file) {
    if (file.error().is_not_found()) return std::optional<CheckpointData>{};
    return io_error(std::move(file).error());
  }
  auto size = (*file)->size();
  if (!size) return io_error(std::move(size).error());
  FileByteSource source(**file, *size);
  // A damaged version 3 checkpoint is refused before any of it is decoded.
  const auto sums = checkpoint_checksum(source);
  if (source.failure()) return io_error(*source.failure());
  if (sums && !sums->matches()) {
    CheckpointError damaged;
    damaged.kind.emplace<CheckpointError::ChecksumMismatch>(
        CheckpointError::ChecksumMismatch{path.string(), sums->stored, sums->computed});
    return damaged;
  }
  auto data = decode_checkpoint(source, kCheckpointReadWindow, on_entry, resolve);
  if (source.failure()) return io_error(*source.failure());
  // A file shorter than its header fails like any other input that ends early.
  if (!data) return serialization_error(std::move(data).error());
  if (data->version < kCheckpointVersion || data->version > kNewestCheckpointVersion) {
    return unsupported_version(data->version);
  }
  auto checksum = source.checksum_of_all();
  if (!checksum) return io_error(std::move(checksum).error());
  data->file_checksum = *checksum;
  data->file_size = *size;
  return std::optional<CheckpointData>(std::move(*data));
}

}  // namespace tessaradb
