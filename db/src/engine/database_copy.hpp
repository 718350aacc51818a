#pragma once

// copy_database: writes the files a store pinned (PinnedDatabaseFiles) into a new directory as a
// database of its own, with an identity of its own.
//
// The copy is the pinned bytes, except that the manifest and the log's identity header name the
// new identity (the manifest otherwise as pinned, the header with the pinned log's generation),
// so the copy opens, verifies and checkpoints as any database does, and a log or a checkpoint of
// the source dropped into it later is refused as foreign, like any other database's.
//
// No state in between opens as a database, whenever a crash or a failure comes:
//   1. the manifest is written first (durable_rewrite). From then on an open refuses the
//      directory, which has no log yet although its manifest records one;
//   2. every other file is written and synced, the log under its rewrite temporary's name;
//   3. the segments directory is synced, the log renamed into place (the commit point), then
//      the destination and its parent are synced.
// A failure removes what was written (the manifest last, and the destination when the copy
// created it); a crash leaves a directory that refuses to open, holding the manifest, part of
// the files and perhaps the log's temporary.
//
// A pinned directory without a manifest (one that has never been opened since the manifest
// existed) is copied without one: the new identity is then in the log's header alone, which the
// copy's first open adopts, and steps 1 and 3 protect nothing.

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "io/file.hpp"
#include "io/pinned_files.hpp"
#include "storage/manifest.hpp"

namespace tessaradb {

// Writes `pinned` into `destination` (missing or an empty directory: prepare_copy_destination's
// errors) as a database whose identity is `identity`, and makes it durable. Returns the bytes
// written. A damaged pinned manifest fails with an error of code 0 naming it; any other failure
// is the failed operation's. The files are copied by WritableFile::append_range.
Result<std::uint64_t, IoError> copy_database(const PinnedDatabaseFiles& pinned,
                                             const std::filesystem::path& destination,
                                             FileSystem& fs,
                                             const DatabaseIdentity& identity =
                                                 DatabaseIdentity::random());

}  // namespace tessaradb
