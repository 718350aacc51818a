#pragma once

// The byte encoding of every record that reaches disk.
//
// A record is its fields in declared order with nothing between them: integers little-endian and
// fixed width (u8, u32, u64), floats as their IEEE-754 bit pattern (4 bytes LE), strings and byte
// vectors as a u64 length then the bytes, lists and maps as a u64 count then the elements (a map
// entry is key then value), optionals as a tag byte (0 absent, 1 present) then the value, and
// tagged unions as a u32 variant index then the variant's fields.
//
// Log and segment payloads are wrapped in the versioned envelope: the marker byte 0xFF, the u32
// envelope variant index, then the record. A bare command starts with its tag (first byte 0..6),
// never with 0xFF, which is how payloads written before the envelope are told apart. A
// checkpoint body (`CheckpointData`) is bare: it carries its own version.
//
// Storage format versions (the format notes, kept here beside the code that writes them):
//
//   Version 1, the original. Commands: tag 0 InsertMemory, 1 DeleteMemory, 2 AddEdge,
//   3 RemoveEdge, each in envelope index 0. Memory records in segments: the original seven-field
//   entry in envelope index 0. Checkpoints: version 1.
//
//   Version 2 adds, and changes nothing of version 1:
//     - the extended entry: the seven fields, with each metadata value written typed, then
//         8. key         optional string (tag byte 0 absent, 1 present)
//         9. updated_at  u64 (the update time; equal to created_at for a memory never updated)
//       A typed metadata value is a kind byte and its payload: 0 string (u64 length, UTF-8),
//       1 signed 64-bit integer (u64, two's complement), 2 double (u64 IEEE-754 binary64 bits,
//       finite), 3 bool (one byte, 0 or 1), 4 list (u64 count, then each element as a kind byte
//       0..3 and its payload; lists do not nest). A key of a metadata value is a string.
//     - command tag 4: InsertMemory whose entry is extended; tag 5: RemoveEdgeLabel (u64 from,
//       u64 to, string relation): removes the one edge with that label.
//     - memory records in segments: the extended entry in envelope index 1.
//     - checkpoint version 2: version 1's layout with every memory as an extended entry.
//   Version 3 adds, and changes nothing of versions 1 and 2:
//     - command tag 6: CommandBatch, a u64 count and then each command as it is written alone
//       (its u32 tag, then its fields); a batch never holds a batch. The batch is one log frame,
//       so a crash leaves all of it or none of it.
//   Version 4 adds, and changes nothing of versions 1 to 3:
//     - checkpoint version 3, the only one a checkpoint save writes: version 2's layout with the
//       id high-water mark (u64) after last_applied_id, a form byte before each memory (0 the
//       original entry, 1 the extended one: each memory in the layout it needs), and a trailer
//       holding the CRC-32/CKSUM of every byte before it.
//   Version 5 adds, and changes nothing of versions 1 to 4:
//     - checkpoint version 4, the only one a checkpoint save writes: version 3's layout with a
//       third memory form, 2, a reference to the memory's record in the segment files instead of
//       a copy of it: u32 segment, u64 offset of the frame, u32 payload length, u32 the payload's
//       CRC-32/CKSUM (RecordRef). A memory whose record is not known is still written whole.
//   Only a memory that needs the extended entry (MemoryEntry::needs_extended_record) is written
//   in it; every other memory and command is written exactly as in version 1, and a checkpoint is
//   version 2 only while the state holds such a memory. A database written only with version 1's
//   records stays byte-identical to version 1.
//
//   The rule every later version keeps: formats evolve by addition (new command tags, envelope
//   indexes, checkpoint versions, value kinds inside a new record layout), and a reader refuses
//   what is newer than it knows with an error that names the format version it reads, never
//   taking it for damage: it cuts nothing and rebuilds nothing. An unknown command tag or
//   envelope index in a frame whose checksum holds is such a record (SerializationError
//   with is_newer_format), and so is a checkpoint version above the newest known (refused
//   before its body is decoded).
//
// Decoders read through a bounds-checked cursor: every length and count is checked against the
// bytes that remain before anything is allocated, so damaged input gives an error value and never
// a crash, an over-read or an allocation larger than the input (a batch's list of commands
// excepted: it holds one in-memory Command per 12 bytes of input at most). Bytes after a
// complete record are ignored.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/memory_entry.hpp"
#include "core/persistent_map.hpp"
#include "core/result.hpp"
#include "core/state_machine.hpp"
#include "storage/errors.hpp"

namespace tessaradb {

// The newest storage format version this build reads and writes (see above).
inline constexpr std::uint32_t kStorageFormatVersion = 5;

// Marker byte and size of the versioned envelope's prefix.
inline constexpr std::byte kEnvelopeMarker{0xFF};
inline constexpr std::size_t kEnvelopeHeaderBytes = 5;  // marker + u32 envelope index
// Envelope indexes known: commands have one layout (0); memory records two (0 original,
// 1 extended).
inline constexpr std::uint32_t kEnvelopeVariantCount = 1;
inline constexpr std::uint32_t kEntryEnvelopeVariantCount = 2;

// Command tags on disk.
enum CommandTag : std::uint32_t {
  kTagInsertMemory = 0,
  kTagDeleteMemory = 1,
  kTagAddEdge = 2,
  kTagRemoveEdge = 3,
  kTagInsertExtendedMemory = 4,
  kTagRemoveEdgeLabel = 5,
  kTagBatch = 6,
};
inline constexpr std::uint32_t kCommandVariantCount = 7;  // tags known: 0 <= tag < 7

// The tag `command` is written under.
std::uint32_t command_tag(const Command& command);
// The storage format version whose records `command` needs: 1 for tags 0..3, 2 for tags 4 and 5,
// 3 for a batch (whatever it holds).
inline std::uint32_t storage_version_of(const Command& command) {
  const std::uint32_t tag = command_tag(command);
  return tag >= kTagBatch ? 3 : tag >= kTagInsertExtendedMemory ? 2 : 1;
}

// Encoded size of a MemoryEntry without any string, content, embedding or metadata.
inline constexpr std::size_t kMinEncodedEntryBytes = 45;

// Checkpoint versions: 1 the original, 2 with extended entries, 3 checksummed with the id
// high-water mark, 4 referring to segment records (the one a checkpoint save writes; see
// checkpoint.hpp).
inline constexpr std::uint32_t kCheckpointVersion = 1;
inline constexpr std::uint32_t kExtendedCheckpointVersion = 2;
inline constexpr std::uint32_t kChecksummedCheckpointVersion = 3;
inline constexpr std::uint32_t kReferenceCheckpointVersion = 4;
inline constexpr std::uint32_t kNewestCheckpointVersion = kReferenceCheckpointVersion;
// A version 1 or 2 checkpoint's fixed prefix: version (u32) and last_applied_id (u64).
inline constexpr std::size_t kCheckpointHeaderBytes = 12;
// A version 3 checkpoint's: version (u32), last_applied_id (u64), id high-water mark (u64); and
// its trailer, the CRC-32/CKSUM of every byte before it (u32).
inline constexpr std::size_t kChecksummedCheckpointHeaderBytes = 20;
inline constexpr std::size_t kCheckpointChecksumBytes = 4;
// The piece of a checkpoint held at a time while its checksum is computed.
inline constexpr std::size_t kCheckpointChecksumWindow = std::size_t{4} << 20;

// Where a memory's record lies in the segment files: the frame at `offset` of segment `segment`,
// whose payload is `length` bytes with the CRC-32/CKSUM `checksum`. A version 4 checkpoint names
// a memory by it instead of holding a copy of the record.
struct RecordRef {
  std::uint64_t offset = 0;
  std::uint32_t segment = 0;
  std::uint32_t length = 0;
  std::uint32_t checksum = 0;
  bool operator==(const RecordRef&) const = default;
};
// The records of a state's memories, by memory id.
using RecordRefs = PersistentMap<RecordRef>;
inline constexpr std::size_t kRecordRefBytes = 20;  // u32 segment, u64 offset, u32, u32

// Reads the memory a checkpoint refers to: the decoder calls it for each memory of form 2 and
// takes what it returns for that memory (whose id it then checks). Its errors fail the decode.
using RecordResolver =
    std::function<Result<MemoryEntry, SerializationError>(MemoryId, const RecordRef&)>;

// The body of a checkpoint file.
struct CheckpointData {
  std::uint32_t version = kCheckpointVersion;
  std::uint64_t last_applied_id = 0;
  StateMachine state_machine;
  // The reference of every memory the checkpoint named by reference (form 2), so a reopen knows
  // where those records are without looking them up.
  RecordRefs refs;
  // Set by load_checkpoint: the CRC-32/CKSUM and the length of the file's bytes, all of them
  // (what the manifest records of a checkpoint). Zero when decoded from bytes in memory.
  std::uint32_t file_checksum = 0;
  std::uint64_t file_size = 0;
};

// Exact encoded sizes of the bare records (no envelope), each in the layout it is written in: a
// memory in the extended layout only when it needs it, a state as checkpoint_version_for(state).
std::uint64_t encoded_size(const MemoryEntry& entry);
std::uint64_t encoded_size(const Command& command);
std::uint64_t encoded_size(const StateMachine& state);

// The oldest checkpoint version that can hold a state: 2 while it holds a memory that needs the
// extended entry, else 1. (A checkpoint save writes kNewestCheckpointVersion whatever the state.)
inline std::uint32_t checkpoint_version_for(const StateMachine& state) {
  return state.extended_memories() > 0 ? kExtendedCheckpointVersion : kCheckpointVersion;
}

// Enveloped bytes of a record: 0xFF, the u32 envelope index (0, or 1 for a memory in the extended
// layout), then the record; one exact-size allocation. Fails only when the enveloped record would
// not fit a frame (more than 4294967295 bytes), which is checked before anything is allocated.
Result<std::vector<std::byte>, SerializationError> serialize_versioned(const MemoryEntry& entry);
Result<std::vector<std::byte>, SerializationError> serialize_versioned(const Command& command);

// Writes the enveloped record into `out`, which must hold exactly kEnvelopeHeaderBytes +
// encoded_size(record) bytes. For callers that place the payload inside a larger buffer (a frame).
void write_versioned(const MemoryEntry& entry, std::span<std::byte> out);
void write_versioned(const Command& command, std::span<std::byte> out);

// The memory whose content a record holds: the entry itself, or the entry of a lone insert;
// nullptr for every other command (a batch included).
const MemoryEntry* memory_of(const MemoryEntry& entry);
const MemoryEntry* memory_of(const Command& command);

// write_versioned without the bytes of the memory's content (memory_of(record), which must not
// be nullptr): `out` holds exactly kEnvelopeHeaderBytes + encoded_size(record) - the content's
// size bytes, and the returned offset into `out` is where the content's bytes belong, right after
// its length field. The enveloped record is out[0, offset) + the content + out[offset, end), so a
// writer can hand a large content to the file from the memory itself instead of copying it.
std::size_t write_versioned_around_content(const MemoryEntry& entry, std::span<std::byte> out);
std::size_t write_versioned_around_content(const Command& command, std::span<std::byte> out);

// Decodes a payload as a record of type T (MemoryEntry or Command). A payload whose first byte is
// 0xFF is enveloped: it needs at least 5 bytes and a known envelope index (commands: 0, "variant
// index 0 <= i < 1"; memories: 0 or 1); a larger one is a newer format (is_newer_format). Any
// other payload, including an empty one, is decoded as a bare record in the original layout.
template <typename T>
Result<T, SerializationError> deserialize_versioned(std::span<const std::byte> bytes);
template <>
Result<MemoryEntry, SerializationError> deserialize_versioned<MemoryEntry>(
    std::span<const std::byte> bytes);
template <>
Result<Command, SerializationError> deserialize_versioned<Command>(
    std::span<const std::byte> bytes);

// Bare record decoders (no envelope check, the original entry layout), for payloads known to be
// pre-envelope.
Result<MemoryEntry, SerializationError> decode_memory_entry(std::span<const std::byte> bytes);
Result<Command, SerializationError> decode_command(std::span<const std::byte> bytes);

// The bare encoding of a checkpoint body: version, last_applied_id, then the state's memories and
// graph (in the trie's order) and its temporal index (ascending keys). One exact-size allocation.
// The version is checkpoint_version_for(state), or `version` (1, 2 or 3; 1 only for a state whose
// memories all fit the original entry). Version 3 adds the id high-water mark after
// last_applied_id, a form byte before each memory's entry (0: the original entry, 1: the
// extended one, each memory in the layout it needs), and the checksum trailer. Version 4 writes
// each memory that `refs` holds as a reference (form 2) and every other one whole.
std::vector<std::byte> encode_checkpoint(std::uint64_t last_applied_id, const StateMachine& state);
std::vector<std::byte> encode_checkpoint(std::uint64_t last_applied_id, const StateMachine& state,
                                         std::uint32_t version, const RecordRefs* refs = nullptr);

// Decodes a checkpoint body. The version is returned as read; checking it is the caller's job.
// A version 3 body whose checksum fails is an error ("checksum mismatch: stored ..., computed
// ...") before anything is decoded.
// Versions 2 hold extended entries, every other known-or-older version the original ones; a
// version above kNewestCheckpointVersion is returned with its header only (an empty state), its
// body not decoded, since this build cannot know its layout. Edge lists are normalised to
// sorted, duplicate-free order; a memory stored under a key that is not its own id is a decode
// error.
Result<CheckpointData, SerializationError> decode_checkpoint(std::span<const std::byte> bytes);

// Bytes read on demand, for decoding input too large to hold at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source holds.
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only when the source ends or fails first.
  virtual std::size_t read(std::uint64_t offset, std::span<std::byte> out) = 0;
};

// Called by the checkpoint decoder for each memory it has read, in file order, before the memory
// enters the state. It may replace the entry's embedding by one holding the same floats (for
// instance a view of storage that already holds them, so the decoded copy is freed at once) and
// must change nothing else.
using DecodedEntryHook = std::function<void(MemoryEntry&)>;

// The checksum a version 3 checkpoint stores in its trailer and the one its bytes give.
struct CheckpointChecksum {
  std::uint32_t stored = 0;
  std::uint32_t computed = 0;
  bool matches() const { return stored == computed; }
  // "checksum mismatch: stored 0a0b0c0d, computed 01020304"
  std::string message() const;
};
// The checksums of the checkpoint in `source`, read through a bounded window; none when it is not
// version 3 (older versions carry none, newer ones are refused by their version), is too short to
// hold a header and a trailer, or could not be read whole (the source's reader reports why).
std::optional<CheckpointChecksum> checkpoint_checksum(ByteSource& source);

// decode_checkpoint over a source read through a window of about `window_bytes` (larger only for
// a single string or embedding that needs more): the same result and the same errors as decoding
// all of its bytes at once, without holding them, except that a version 3 checksum is not
// verified here (the caller does, with checkpoint_checksum, and names its file). A source that
// fails or ends early decodes as what it delivered.
// `on_entry`, when set, sees each memory as described at DecodedEntryHook. `resolve` reads the
// memories of form 2; without it a checkpoint holding one fails to decode (so does
// decode_checkpoint over bytes in memory, which has none).
Result<CheckpointData, SerializationError> decode_checkpoint(
    ByteSource& source, std::size_t window_bytes, const DecodedEntryHook& on_entry = {},
    const RecordResolver& resolve = {});

}  // namespace tessaradb
