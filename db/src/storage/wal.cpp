#include "storage/wal.hpp"

#include <algorithm>
#include <utility>

#include "io/layout.hpp"
#include "storage/frame.hpp"

namespace tessaradb {
namespace {

WalError io_error(IoError e) { return WalError{WalError::Io{std::move(e)}}; }
WalError serialization_error(SerializationError e) {
  return WalError{WalError::Serialization{std::move(e)}};
}

// Cuts the log at `length` and syncs the cut, so the next append starts on a frame boundary
// even after a crash.
Result<void, IoError> cut_log(FileSystem& fs, const std::filesystem::path& path,
                              std::uint64_t length) {
  auto file = fs.open_writable(path, WriteMode::Existing);
  if (!file) return std::move(file).error();
  if (auto cut = (*file)->truncate(length); !cut) return cut;
  if (auto synced = (*file)->sync(); !synced) return synced;
  return (*file)->close();
}

// Writes the bytes [from, to) of the log durably to its next free quarantine file and returns
// that file's path. The number is one above the largest in use, so no quarantine file is ever
// overwritten.
Result<std::filesystem::path, IoError> quarantine_log_bytes(FileSystem& fs,
                                                            const std::filesystem::path& path,
                                                            std::uint64_t from, std::uint64_t to) {
  auto names = fs.list_directory(parent_directory(path));
  if (!names) return std::move(names).error();
  std::uint64_t largest = 0;
  for (const auto& name : *names) largest = std::max(largest, log_quarantine_number(path, name).value_or(0));
  const std::filesystem::path target = log_quarantine_for(path, largest + 1);
  auto source = fs.open_readable(path);
  if (!source) return std::move(source).error();
  const FileFiller copy = [&](WritableFile& out) -> Result<void, IoError> {
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1 << 20)));
    for (std::uint64_t at = from; at < to;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
      auto got = (*source)->read_at(at, std::span<std::byte>(buffer).first(want));
      if (!got) return std::move(got).error();
      if (*got == 0) return IoError{0, "read " + path.string() + ": unexpected end of file"};
      if (auto written = out.append(std::span<const std::byte>(buffer).first(*got)); !written) {
        return written;
      }
      at += *got;
    }
    return {};
  };
  if (auto kept = durable_rewrite(fs, target, log_quarantine_temporary_for(path), copy); !kept) {
    return std::move(kept).error();
  }
  return target;
}

void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
  out.resize(out.size() + 4);
  store_u32_le(out.data() + out.size() - 4, value);
}

}  // namespace

void append_log_header_frame(const LogIdentity& identity, std::vector<std::byte>& out) {
  std::vector<std::byte> payload;
  payload.reserve(kLogHeaderPayloadBytes);
  payload.push_back(kEnvelopeMarker);
  put_u32(payload, kLogHeaderEnvelope);
  put_u32(payload, kLogHeaderVersion);
  for (std::uint8_t byte : identity.database.bytes) payload.push_back(std::byte(byte));
  put_u32(payload, static_cast<std::uint32_t>(identity.generation));
  put_u32(payload, static_cast<std::uint32_t>(identity.generation >> 32));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_u32(out, crc32_cksum(payload));
  out.insert(out.end(), payload.begin(), payload.end());
}

bool is_log_header_payload(std::span<const std::byte> payload) {
  return payload.size() >= kEnvelopeHeaderBytes && payload[0] == kEnvelopeMarker &&
         load_u32_le(payload.data() + 1) == kLogHeaderEnvelope;
}

std::optional<LogIdentity> decode_log_header(std::span<const std::byte> payload) {
  if (!is_log_header_payload(payload) || payload.size() != kLogHeaderPayloadBytes ||
      load_u32_le(payload.data() + kEnvelopeHeaderBytes) != kLogHeaderVersion) {
    return std::nullopt;
  }
  const std::byte* p = payload.data() + kEnvelopeHeaderBytes + 4;
  LogIdentity identity;
  for (std::size_t i = 0; i < identity.database.bytes.size(); ++i) {
    identity.database.bytes[i] = std::to_integer<std::uint8_t>(p[i]);
  }
  identity.generation =
      std::uint64_t{load_u32_le(p + 16)} | (std::uint64_t{load_u32_le(p + 20)} << 32);
  return identity;
}

Result<LogHeaderFrame, IoError> read_log_header_frame(ReadableFile& file, std::uint64_t length) {
  // A header is a small frame: anything longer is not one, however its payload starts.
  constexpr std::uint64_t kMostHeaderPayload = 4096;
  std::byte head[kFrameHeaderBytes];
  if (length < kFrameHeaderBytes) return LogHeaderFrame{};
  auto got = file.read_at(0, head);
  if (!got) return std::move(got).error();
  const std::uint64_t payload_bytes = load_u32_le(head);
  if (*got < kFrameHeaderBytes || payload_bytes > kMostHeaderPayload ||
      kFrameHeaderBytes + payload_bytes > length) {
    return LogHeaderFrame{};
  }
  std::vector<std::byte> payload(static_cast<std::size_t>(payload_bytes));
  auto read = file.read_at(kFrameHeaderBytes, payload);
  if (!read) return std::move(read).error();
  if (*read < payload.size() || crc32_cksum(payload) != load_u32_le(head + 4) ||
      !is_log_header_payload(payload)) {
    return LogHeaderFrame{};
  }
  return LogHeaderFrame{kFrameHeaderBytes + payload_bytes, decode_log_header(payload)};
}

std::string WalError::message() const {
  if (const auto* io = std::get_if<Io>(&kind)) return "IO error: " + io->inner.message();
  if (const auto* newer = std::get_if<NewerFormat>(&kind)) {
    return "Entry at offset " + std::to_string(newer->offset) +
           " needs a storage format newer than version " + std::to_string(kStorageFormatVersion) +
           ", the newest this version of TessaraDB reads: " + newer->inner.message();
  }
  return "Serialization error: " + std::get<Serialization>(kind).inner.message();
}

WriteAheadLog::WriteAheadLog(std::filesystem::path path, FileSystem& fs,
                             std::unique_ptr<WritableFile> file, std::uint64_t entry_count)
    : path_(std::move(path)), fs_(&fs), file_(std::move(file)), entry_count_(entry_count) {}

Result<WriteAheadLog, WalError> WriteAheadLog::open(const std::filesystem::path& path,
                                                    FileSystem& fs,
                                                    const std::optional<LogIdentity>& identity) {
  auto existed = fs.exists(path);
  if (!existed) return io_error(std::move(existed).error());
  auto file = fs.open_writable(path, WriteMode::Append);
  if (!file) return io_error(std::move(file).error());
  if (!*existed) {
    // A new file's directory entry is durable only once its directory is synced.
    if (auto synced = fs.sync_directory(parent_directory(path)); !synced) {
      return io_error(std::move(synced).error());
    }
  }
  if (identity) {
    auto size = (*file)->size();
    if (!size) return io_error(std::move(size).error());
    if (*size == 0) {
      std::vector<std::byte> header;
      append_log_header_frame(*identity, header);
      if (auto written = (*file)->append(header); !written) {
        return io_error(std::move(written).error());
      }
      if (auto synced = (*file)->sync(); !synced) return io_error(std::move(synced).error());
    }
  }
  auto count = count_entries(path, fs);
  if (!count) return std::move(count).error();
  return WriteAheadLog(path, fs, std::move(*file), *count);
}

WalError WriteAheadLog::fail(IoError error) {
  failure_ = error;
  return io_error(std::move(error));
}

Result<CommandId, WalError> WriteAheadLog::append(const Command& command) {
  if (failure_) return io_error(*failure_);
  if (auto framed = frame_.prepare(command); !framed) {
    return serialization_error(std::move(framed).error());
  }
  // The whole frame is in the kernel before the id is handed out: one write, or three for a
  // large content written from the command itself (a crash between them leaves a torn tail).
  auto written = frame_.append_to(*file_);
  frame_.release();
  if (!written) return fail(std::move(written).error());
  return entry_count_++;
}

Result<void, WalError> WriteAheadLog::flush() {
  if (failure_) return io_error(*failure_);
  return {};
}

Result<void, WalError> WriteAheadLog::sync() {
  if (failure_) return io_error(*failure_);
  if (auto synced = file_->sync(); !synced) return fail(std::move(synced).error());
  return {};
}

Result<std::uint64_t, WalError> count_entries(const std::filesystem::path& path, FileSystem& fs) {
  auto opened = FrameReader::open(fs, path);
  if (!opened) {
    if (opened.error().is_not_found()) return std::uint64_t{0};
    return io_error(std::move(opened).error());
  }
  FrameReader& reader = *opened;
  std::uint64_t count = 0;
  for (bool first = true;; first = false) {
    // Only the first frame's payload is needed: it may be the identity header.
    reader.set_skip_payloads(!first);
    auto status = reader.next();
    if (!status) return io_error(std::move(status).error());
    if (*status == FrameReader::Status::End) return count;
    if (*status == FrameReader::Status::Torn) {
      // Stray bytes shorter than a length field end the count; a frame cut after its length is
      // a file that needs repair first.
      if (reader.file_size() - reader.offset() < 4) return count;
      return io_error(IoError{0, "read " + path.string() + ": unexpected end of file at offset " +
                                     std::to_string(reader.offset())});
    }
    if (!first || !is_log_header_payload(reader.frame().payload)) ++count;
  }
}

Result<TolerantRead, WalError> read_all_tolerant(const std::filesystem::path& path,
                                                 FileSystem& fs,
                                                 const DecodedEntryHook& on_insert) {
  TolerantRead result;
  auto opened = FrameReader::open(fs, path);
  if (!opened) {
    if (opened.error().is_not_found()) return result;
    return io_error(std::move(opened).error());
  }
  FrameReader& reader = *opened;
  for (;;) {
    const std::uint64_t frame_start = reader.offset();
    auto status = reader.next();
    if (!status) return io_error(std::move(status).error());
    if (*status == FrameReader::Status::End) break;
    bool intact = *status == FrameReader::Status::Frame;
    WalCut why = WalCut::TornTail;
    if (intact) {
      const auto& frame = reader.frame();
      intact = crc32_cksum(frame.payload) == frame.stored_checksum;
      if (intact && frame_start == 0 && is_log_header_payload(frame.payload)) {
        result.identity = decode_log_header(frame.payload);
        if (result.identity) continue;
        intact = false;  // a header that is not a whole, known one
      } else if (intact) {
        auto command = deserialize_versioned<Command>(frame.payload);
        if (!command && command.error().is_newer_format) {
          return WalError{WalError::NewerFormat{frame_start, std::move(command).error()}};
        }
        intact = command.has_value();
        if (intact && on_insert) {
          for_each_command(*command, [&](Command& item) {
            if (auto* insert = std::get_if<InsertMemory>(&item)) on_insert(insert->entry);
          });
        }
        if (intact) result.entries.emplace_back(result.entries.size(), std::move(*command));
      }
      if (!frame.ends_file) why = WalCut::DamagedFrame;
    }
    if (!intact) {
      // The first bad frame ends the log, wherever it lies. Bytes that are not a crash's torn
      // tail are kept before they are cut: they may hold acknowledged commands.
      reader.close();
      if (*status == FrameReader::Status::Torn) {
        auto follows = whole_frame_follows(fs, path, frame_start, reader.file_size());
        if (!follows) return io_error(std::move(follows).error());
        if (*follows) why = WalCut::DamagedFrame;
      }
      if (why == WalCut::DamagedFrame) {
        auto kept = quarantine_log_bytes(fs, path, frame_start, reader.file_size());
        if (!kept) return io_error(std::move(kept).error());
        result.quarantine = std::move(*kept);
      }
      if (auto cut = cut_log(fs, path, frame_start); !cut) return io_error(std::move(cut).error());
      result.valid_length = frame_start;
      result.was_truncated = true;
      result.cut = why;
      result.discarded_bytes = reader.file_size() - frame_start;
      return result;
    }
  }
  result.valid_length = reader.offset();
  return result;
}

namespace {

// Whether a command payload starting with `start` (up to its first 9 bytes) names an envelope
// index or a command tag beyond what this build knows.
bool looks_newer(std::span<const std::byte> start) {
  if (!start.empty() && start[0] == kEnvelopeMarker) {
    if (start.size() < kEnvelopeHeaderBytes) return false;
    if (load_u32_le(start.data() + 1) >= kEnvelopeVariantCount) return true;
    start = start.subspan(kEnvelopeHeaderBytes);
  }
  return start.size() >= 4 && load_u32_le(start.data()) >= kCommandVariantCount;
}

}  // namespace

Result<void, WalError> truncate_prefix(const std::filesystem::path& path, CommandId last_applied_id,
                                       FileSystem& fs, const std::optional<LogIdentity>& identity) {
  auto present = fs.exists(path);
  if (!present) return io_error(std::move(present).error());
  if (!*present) return {};
  auto file = fs.open_readable(path);
  if (!file) return io_error(std::move(file).error());
  auto size = (*file)->size();
  if (!size) return io_error(std::move(size).error());
  auto header = read_log_header_frame(**file, *size);
  if (!header) return io_error(std::move(header).error());

  // The kept frames are copied byte for byte, their checksums verified; the dropped ones (what
  // a checkpoint covers, usually all of them) are only stepped over, never read or decoded, so
  // a cut costs what it keeps. The walk ends at a torn frame or a kept one whose checksum fails,
  // as reading the log would.
  std::vector<std::byte> frames;
  if (const auto& kept_identity = identity ? identity : header->identity) {
    append_log_header_frame(*kept_identity, frames);
  }
  FileWindow window(**file, *size);
  constexpr std::size_t kReadAhead = std::size_t{4} << 20;
  const auto bytes_at = [&](std::uint64_t offset, std::size_t n) {
    return window.at(offset, n, kReadAhead);
  };
  std::uint64_t offset = header->bytes;
  for (CommandId entry = 0;; ++entry) {
    auto head = bytes_at(offset, kFrameHeaderBytes);
    if (!head) return io_error(std::move(head).error());
    if (head->empty()) break;
    const std::uint32_t length = load_u32_le(head->data());
    const std::uint32_t checksum = load_u32_le(head->data() + 4);
    if (length > *size - offset - kFrameHeaderBytes) break;  // torn
    // A whole frame of a newer format than this build knows is refused, dropped or kept, and
    // the log is left as it is; its first bytes tell (envelope index, command tag).
    auto start = bytes_at(offset + kFrameHeaderBytes, std::min<std::size_t>(length, 9));
    if (!start) return io_error(std::move(start).error());
    if (looks_newer(*start)) {
      auto payload = bytes_at(offset + kFrameHeaderBytes, length);
      if (!payload) return io_error(std::move(payload).error());
      if (crc32_cksum(*payload) == checksum) {
        auto command = deserialize_versioned<Command>(*payload);
        if (!command && command.error().is_newer_format) {
          return WalError{WalError::NewerFormat{offset, std::move(command).error()}};
        }
      }
    }
    if (entry > last_applied_id) {
      auto payload = bytes_at(offset + kFrameHeaderBytes, length);
      if (!payload) return io_error(std::move(payload).error());
      if (crc32_cksum(*payload) != checksum) break;
      std::byte frame_head[kFrameHeaderBytes];
      store_u32_le(frame_head, length);
      store_u32_le(frame_head + 4, checksum);
      frames.insert(frames.end(), frame_head, frame_head + kFrameHeaderBytes);
      frames.insert(frames.end(), payload->begin(), payload->end());
    }
    offset += kFrameHeaderBytes + std::uint64_t{length};
  }
  file->reset();
  const auto temp = log_rewrite_temporary_for(path);
  if (auto rewritten = durable_rewrite(fs, path, temp, frames); !rewritten) {
    return io_error(std::move(rewritten).error());
  }
  return {};
}

Result<std::optional<LogIdentity>, IoError> read_log_identity(const std::filesystem::path& path,
                                                              FileSystem& fs) {
  auto opened = FrameReader::open(fs, path);
  if (!opened) {
    if (opened.error().is_not_found()) return std::optional<LogIdentity>{};
    return std::move(opened).error();
  }
  auto status = opened->next();
  if (!status) return std::move(status).error();
  if (*status != FrameReader::Status::Frame) return std::optional<LogIdentity>{};
  const auto& frame = opened->frame();
  if (crc32_cksum(frame.payload) != frame.stored_checksum) return std::optional<LogIdentity>{};
  return decode_log_header(frame.payload);
}

}  // namespace tessaradb
