#pragma once

// EngineError and CompactionError: what the engine's operations fail with, one case per file
// kind and the state machine's refusal. Kept apart from engine.hpp so that the layers above can
// name the error without the engine's internals.

#include <string>
#include <variant>

#include "core/state_machine_error.hpp"
#include "io/io_error.hpp"
#include "storage/errors.hpp"

namespace tessaradb {

// Why a compaction failed: "IO error: {}" or "Segment error: {}".
struct CompactionError {
  struct Io {
    IoError inner;
  };
  struct Segment {
    SegmentError inner;
  };
  std::variant<Io, Segment> kind;

  std::string message() const;
};

struct EngineError {
  struct Io {  // "IO error: {}"
    IoError inner;
  };
  struct Wal {  // "WAL error: {}"
    WalError inner;
  };
  struct StateMachine {  // "State machine error: {}"
    StateMachineError inner;
  };
  struct Segment {  // "Segment error: {}"
    SegmentError inner;
  };
  struct Compaction {  // "Compaction error: {}"
    CompactionError inner;
  };
  struct Checkpoint {  // "Checkpoint error: {}" (only Engine::open)
    CheckpointError inner;
  };
  struct LogRewrite {  // "WAL error: {}" (only Engine::cut_log_through: the log is as it was)
    WalError inner;
  };
  struct Manifest {  // "Manifest error: {}" (the directory does not match its manifest, ...)
    ManifestError inner;
  };
  std::variant<Io, Wal, StateMachine, Segment, Compaction, Checkpoint, LogRewrite, Manifest> kind;

  // The case's text with the inner error's message in place: a delete of an absent memory reads
  // "Segment error: Entry not found: MemoryId(9)".
  std::string message() const;
};

}  // namespace tessaradb
