#pragma once

// OpenDirectory: the one store a process keeps open for a database directory, shared by every
// TessaraDB handle on it. Two stores on one directory would each hand out the same ids and
// overwrite each other's files; one store per directory gives every handle the same writes,
// ids and snapshots.
//
// The directory is known by device and inode, so relative paths, trailing slashes and symbolic
// links all meet the same store. The first open in the process takes an exclusive flock on the
// directory itself (no lock file), which keeps other processes out, and opens the store; later
// opens join it when their configuration is the same and fail with ConfigMismatch when it is
// not. The store closes, and the flock goes, when the last handle lets go of the OpenDirectory.
//
// A child after fork inherits the parent's OpenDirectory objects but none of their threads, and
// the flock stays the parent's: the child never joins an inherited store (it tries a flock of
// its own, which the parent's refuses), and dropping an inherited one leaves the store alone.
//
// Thread-safety: open may be called from any number of threads; opens and closes of one
// directory are serialised (an open waits while the last handle's store is still closing, so it
// never finds its own process's lock in the way), opens of different directories are not.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "facade/tessaradb.hpp"

namespace tessaradb {

class OpenDirectory {
 public:
  // This process's store of `directory`: the one it already has open there, when `config`
  // matches the configuration it was opened with (dimension, sync, index mode with its
  // parameters, capacity limits, checkpoint policy), or a new one. Creates the directory and
  // missing parents (0777 before umask). Errors: Io for the directory, the flock (naming the
  // directory as in use by another process when another process holds it) and its identity;
  // ConfigMismatch naming the first option that differs and both values; Store for the store's
  // open (see TessaraDB::open_with_config). A failed open leaves nothing open.
  static Result<std::shared_ptr<OpenDirectory>, TessaraDBError> open(
      const std::filesystem::path& directory, const TessaraDBConfig& config);

  // Closes the store (threads joined, files flushed, the final checkpoint and HNSW file
  // written), then releases the flock, then lets a waiting open of the directory go on. In a
  // forked child the store is the parent's and is left untouched (never freed).
  ~OpenDirectory();

  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  TessaraDBStore& store() const { return *store_; }
  const TessaraDBConfig& config() const { return config_; }
  const std::filesystem::path& path() const { return path_; }

  // The process that opened the store.
  pid_t owner() const { return owner_; }
  bool opened_by_this_process() const;

  // A fresh memory id: one above the id high-water mark at open (the largest id the database
  // ever stored, deleted or not), then counting up. Shared by every
  // handle, so no two remember calls on the store ever get the same id.
  MemoryId take_id() { return MemoryId{next_id_.fetch_add(1)}; }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    friend bool operator<(const Key& a, const Key& b) {
      return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    }
  };
  struct Registry;
  static Registry& registry();

  OpenDirectory(Key key, int fd, std::filesystem::path path, const TessaraDBConfig& config);

  // Takes the flock through fd_ and opens the store; the caller holds the registry slot.
  Result<void, TessaraDBError> lock_and_open();

  const Key key_;
  const int fd_;  // the directory, open for the flock; closed last
  const pid_t owner_;
  const std::filesystem::path path_;
  const TessaraDBConfig config_;
  std::unique_ptr<TessaraDBStore> store_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The first option in which `requested` differs from `open`, as (name, open value, requested
// value), e.g. ("dimension", "8", "16") or ("index_mode", "hnsw(m=16, ef_construction=200,
// ef_search=50)", "exact"); nothing when they agree.
struct ConfigDifference {
  std::string option;
  std::string open_value;
  std::string requested_value;
};
std::optional<ConfigDifference> first_difference(const TessaraDBConfig& open,
                                                 const TessaraDBConfig& requested);

}  // namespace tessaradb
