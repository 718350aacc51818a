#pragma once

// WriteAheadLog: the append-only file of framed, checksummed commands (`tessaradb.wal`).
//
// Every state change is appended here before it touches a segment or the state. Each frame holds
// one enveloped Command; a command's CommandId is its position among the commands, counted from
// 0, and is not stored. After a checkpoint the log is rewritten without the entries it covers
// (`truncate_prefix`), which renumbers the survivors from 0.
//
// A log may begin with an identity header: one frame whose payload is the envelope marker 0xFF,
// the u32 envelope index kLogHeaderEnvelope (0x00010000), a u32 header version (1), the 16 bytes
// of the database identity and the u64 log generation (33 bytes). It is not a command and takes
// no CommandId. A build that does not know it reads an envelope index newer than it knows and
// refuses the log untouched. Logs written before the header existed have none and still open.
//
// Not internally synchronised: the owner (the engine, under the store's writer lock) serialises
// every call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/command.hpp"
#include "core/result.hpp"
#include "io/file.hpp"
#include "storage/errors.hpp"
#include "storage/frame.hpp"
#include "storage/manifest.hpp"
#include "storage/serialization.hpp"

namespace tessaradb {

using CommandId = std::uint64_t;

// The identity header's envelope index, version and payload length (see above).
inline constexpr std::uint32_t kLogHeaderEnvelope = 0x00010000;
inline constexpr std::uint32_t kLogHeaderVersion = 1;
inline constexpr std::size_t kLogHeaderPayloadBytes = kEnvelopeHeaderBytes + 4 + 16 + 8;

// Which database a log belongs to, and which of its rewrites it is: generation 1 when the
// database is created, one more at each rewrite.
struct LogIdentity {
  DatabaseIdentity database;
  std::uint64_t generation = 0;

  friend bool operator==(const LogIdentity&, const LogIdentity&) = default;
};

// Appends the identity header frame of `identity` to `out`.
void append_log_header_frame(const LogIdentity& identity, std::vector<std::byte>& out);

// Whether a frame's payload starts like an identity header (marker and envelope index), and its
// identity when it is a whole, known one. A payload that starts like a header but is not one is
// damage.
bool is_log_header_payload(std::span<const std::byte> payload);
std::optional<LogIdentity> decode_log_header(std::span<const std::byte> payload);

// The identity header frame a log starts with, as read from the log's first `length` bytes in
// `file`: its length in bytes (header and payload) and its identity. {0, none} when the log
// does not start with a whole frame whose payload starts like a header; a frame that starts like
// one but is not a whole, known header has its length and no identity.
struct LogHeaderFrame {
  std::uint64_t bytes = 0;
  std::optional<LogIdentity> identity;
};
Result<LogHeaderFrame, IoError> read_log_header_frame(ReadableFile& file, std::uint64_t length);

// Why read_all_tolerant cut a log.
enum class WalCut {
  None,          // the file ended on a frame boundary
  TornTail,      // the last frame is incomplete, or is the file's last and fails its checksum or
                 // decoding: what a crash in the middle of an append leaves
  DamagedFrame,  // a complete frame followed by more bytes fails its checksum or decoding: not
                 // the trace of a crash; the frames after it were discarded with it
};

// What read_all_tolerant found.
struct TolerantRead {
  std::vector<std::pair<CommandId, Command>> entries;  // the intact prefix, ids 0, 1, 2, ...
  std::uint64_t valid_length = 0;                       // bytes of that prefix
  bool was_truncated = false;                           // the file was cut at valid_length
  WalCut cut = WalCut::None;                            // why it was cut
  std::uint64_t discarded_bytes = 0;                    // bytes the cut removed
  std::optional<LogIdentity> identity;                  // the identity header, when the log has one
  std::filesystem::path quarantine;  // where a DamagedFrame cut's bytes are kept; empty otherwise
};

class WriteAheadLog {
 public:
  // Opens the log at `path` for appending, creating it (0666) when missing, and counts its frames
  // with count_entries. A newly created file is followed by a sync of its directory so that the
  // file itself survives a crash. With `identity`, a file that holds no bytes gets the identity
  // header frame first, synced. `fs` must outlive the log.
  //
  // The file is expected to end on a frame boundary (recovery runs read_all_tolerant first).
  static Result<WriteAheadLog, WalError> open(const std::filesystem::path& path,
                                              FileSystem& fs = default_file_system(),
                                              const std::optional<LogIdentity>& identity = {});

  WriteAheadLog(WriteAheadLog&&) noexcept = default;
  WriteAheadLog& operator=(WriteAheadLog&&) noexcept = default;
  WriteAheadLog(const WriteAheadLog&) = delete;
  WriteAheadLog& operator=(const WriteAheadLog&) = delete;
  ~WriteAheadLog() = default;  // closes the file; nothing is buffered, so nothing is lost

  // Encodes and frames `command` and hands the whole frame to the kernel in one write before
  // returning, so a process crash after success loses nothing; surviving a power loss needs
  // `sync`. Returns the entry's CommandId, which is the entry count before the call.
  //
  // A record that does not fit a frame fails with the serialization error before anything is
  // written, and the log stays usable. A failed write leaves the file's tail unknown: the count is
  // unchanged, the log is failed (see failure()) and every later append, flush and sync returns
  // that same I/O error until the log is reopened.
  Result<CommandId, WalError> append(const Command& command);

  // Appends never buffer, so this only reports a earlier write or sync failure (the sticky error
  // of failure()), or succeeds.
  Result<void, WalError> flush();

  // fsync: returns once every appended frame survives a crash. A failed sync fails the log like a
  // failed write: the kernel may have dropped the unsynced pages, so no later call may report
  // success over them.
  Result<void, WalError> sync();

  // Number of frames in the file, which is also the CommandId the next append receives.
  std::uint64_t entry_count() const { return entry_count_; }

  const std::filesystem::path& path() const { return path_; }

  // The write or sync failure that failed this log, if any.
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  WriteAheadLog(std::filesystem::path path, FileSystem& fs, std::unique_ptr<WritableFile> file,
                std::uint64_t entry_count);
  WalError fail(IoError error);

  std::filesystem::path path_;
  FileSystem* fs_;
  std::unique_ptr<WritableFile> file_;
  std::uint64_t entry_count_ = 0;
  std::optional<IoError> failure_;
  PreparedFrame frame_;  // reused by append
};

// Number of complete command frames in the file at `path` (an identity header is not counted);
// 0 when it does not exist. A file that ends
// inside a length field counts the frames before it; one that ends inside a checksum or payload
// is an I/O error (unexpected end of file). Checksums are not verified. Reads only the headers'
// bytes plus what the read buffer brings along.
Result<std::uint64_t, WalError> count_entries(const std::filesystem::path& path,
                                              FileSystem& fs = default_file_system());

// Reads the log at `path`: the commands of its intact prefix, the prefix's length and whether the
// file was cut. The first frame that is short, runs past the end of the file, fails its checksum
// or does not decode ends the prefix, wherever it lies; the file is then truncated there and the
// cut is synced before returning, so the next append starts on a frame boundary. A cut at a
// damaged frame (WalCut::DamagedFrame: not what a crash leaves) destroys nothing: the bytes from
// the frame to the end of the file are first written durably to the next free quarantine file
// beside the log (log_quarantine_for, numbered from 1), named in `quarantine`. A torn tail is
// cut without a copy. A first frame that is an identity header is returned in `identity`. A frame whose
// checksum holds but whose command tag or envelope index is newer than this build knows is not
// damage: the read fails with NewerFormat and the file is not touched. A missing file
// reads as empty and is not created. Failures to open, size, read (other than reaching the end),
// cut or sync are I/O errors and leave the file as it was: a read error never cuts the log.
// `on_insert`, when set, sees the entry of each intact insert as it is decoded, in log order (see
// DecodedEntryHook), so a caller can hand over its vector before the next frame is decoded.
Result<TolerantRead, WalError> read_all_tolerant(const std::filesystem::path& path,
                                                 FileSystem& fs = default_file_system(),
                                                 const DecodedEntryHook& on_insert = {});

// Rewrites the log at `path` keeping only the entries whose CommandId is strictly greater than
// `last_applied_id`, renumbered from 0, through durable_rewrite with the temporary file
// log_rewrite_temporary_for(path). The rewritten log starts with the identity header of
// `identity` when given, else with the header the log had, if any. A missing log is success and nothing is created; keeping
// nothing leaves an empty file. Kept frames are copied byte for byte after their checksums are
// verified; dropped ones are stepped over unread, so the cost is what is kept. The walk ends at a
// torn frame or a kept frame whose checksum fails, dropping it and what follows, as reading the
// log would. On failure the log file is unchanged. An open WriteAheadLog on `path` still
// writes to the replaced file afterwards and must be reopened.
Result<void, WalError> truncate_prefix(const std::filesystem::path& path, CommandId last_applied_id,
                                       FileSystem& fs = default_file_system(),
                                       const std::optional<LogIdentity>& identity = {});

// The identity header of the log at `path`, reading only its first frame: none when the file is
// missing, empty, or starts with anything but a whole, intact header. Changes nothing.
Result<std::optional<LogIdentity>, IoError> read_log_identity(const std::filesystem::path& path,
                                                              FileSystem& fs);

}  // namespace tessaradb
