#pragma once

// verify_database_files: reads every file of a database directory and checks it against its
// format, against the manifest and against the state, and reports what it finds per file. It
// changes nothing: no cut, no repair, no manifest write, no file created (bytes and
// modification times stay as they were). Damage is reported, never raised.
//
// What is checked:
//   tessaradb.manifest   decodes (magic, version, checksum), and the directory matches it (the
//                        log's identity header, the presence of log and checkpoint, the
//                        checkpoint's checksum);
//   tessaradb.wal        every frame's checksum and command, front to back: a damaged frame, a
//                        torn tail or a record of a newer format ends the scan;
//   tessaradb.ckpt       decodes whole;
//   segments/NNNNNN.seg  every frame's checksum and record;
//   the state            every memory it holds has a record in the segment files (the last one
//                        written for its id) that is byte for byte the memory.
// The HNSW file is the index layer's: the store checks it (TessaraDBStore::verify).
//
// Cost: reads every file once and encodes every memory of the state once; a closed database's
// state is rebuilt in memory from the checkpoint and the log as an open would replay them.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/state_machine.hpp"
#include "io/file.hpp"
#include "io/layout.hpp"

namespace tessaradb {

struct VerifyReport {
  // Every checked file, by its path relative to the database directory ("tessaradb.wal",
  // "segments/000000.seg"), with its problems in the order found; an empty list when clean.
  std::map<std::string, std::vector<std::string>> files;

  // At most this many problems are listed per file; one more line then gives the number left.
  static constexpr std::size_t kMaxProblemsPerFile = 100;

  bool ok() const;
  // Every problem as "<file>: <problem>", files in order.
  std::vector<std::string> problems() const;

  // Lists `file` as checked (with no problem yet).
  void checked(const std::string& file) { files[file]; }
  // Adds a problem of `file` (and lists the file).
  void add(const std::string& file, std::string problem);
  // Lists the counts of the problems add dropped beyond kMaxProblemsPerFile; call once at the end.
  void finish();

 private:
  std::map<std::string, std::size_t> dropped_;
};

// Checks the files of the database in `layout` as described above. `state`, when given, is the
// open database's state (the caller keeps every writer out meanwhile); without it the state is
// rebuilt from the files. `rebuilt`, when given, receives that rebuilt state (the store checks
// the HNSW file against its embeddings' dimension).
VerifyReport verify_database_files(const DatabaseLayout& layout, FileSystem& fs,
                                   const StateMachine* state, StateMachine* rebuilt = nullptr);

}  // namespace tessaradb
