#include "facade/open_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "store/store.hpp"

namespace tessaradb {
namespace {

TessaraDBError io_error(int code, std::string context) {
  return TessaraDBError{TessaraDBError::Io{IoError{code, std::move(context)}}};
}

std::string describe(const SyncPolicy& sync) {
  if (const auto* batch = std::get_if<SyncPolicy::Batch>(&sync.kind)) {
    const SyncPolicy::Batch defaults;
    if (batch->max_ops == defaults.max_ops && batch->max_delay_ms == defaults.max_delay_ms) {
      return "batch";
    }
    return "batch(max_ops=" + std::to_string(batch->max_ops) +
           ", max_delay_ms=" + std::to_string(batch->max_delay_ms) + ")";
  }
  if (const auto* async = std::get_if<SyncPolicy::Async>(&sync.kind)) {
    if (async->interval_ms == SyncPolicy::Async{}.interval_ms) return "async";
    return "async(interval_ms=" + std::to_string(async->interval_ms) + ")";
  }
  return "strict";
}

std::string describe(const IndexMode& mode) {
  const HnswConfig* hnsw = mode.hnsw();
  if (hnsw == nullptr) return "exact";
  return "hnsw(m=" + std::to_string(hnsw->m) +
         ", ef_construction=" + std::to_string(hnsw->ef_construction) +
         ", ef_search=" + std::to_string(hnsw->ef_search) + ")";
}

std::string describe(const CheckpointPolicy& checkpoint) {
  const auto* periodic = std::get_if<CheckpointPolicy::Periodic>(&checkpoint.kind);
  if (periodic == nullptr) return "disabled";
  return "periodic(every_ops=" + std::to_string(periodic->every_ops) +
         ", every_ms=" + std::to_string(periodic->every_ms) + ")";
}

template <typename T>
std::string describe_limit(const std::optional<T>& limit) {
  return limit ? std::to_string(*limit) : "None";
}

// The text of the first value of `config` outside the accepted bounds, or nothing.
std::optional<std::string> refuse_config(const TessaraDBConfig& config) {
  auto outside = [](const char* name, std::uint64_t value, std::uint64_t low,
                    std::uint64_t high) -> std::optional<std::string> {
    if (value >= low && value <= high) return std::nullopt;
    return std::string(name) + " must be between " + std::to_string(low) + " and " +
           std::to_string(high) + ", not " + std::to_string(value);
  };
  if (auto refused = outside("dimension", config.dimension, 1, kMaxDimension)) return refused;
  if (const HnswConfig* hnsw = config.index_mode.hnsw()) {
    if (auto refused = outside("index_mode m", hnsw->m, kMinHnswM, kMaxHnswM)) return refused;
    if (auto refused =
            outside("index_mode ef_construction", hnsw->ef_construction, 1, kMaxHnswExpansion)) {
      return refused;
    }
    if (auto refused = outside("index_mode ef_search", hnsw->ef_search, 1, kMaxHnswExpansion)) {
      return refused;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConfigDifference> first_difference(const TessaraDBConfig& open,
                                                 const TessaraDBConfig& requested) {
  const std::pair<const char*, std::pair<std::string, std::string>> options[] = {
      {"dimension", {std::to_string(open.dimension), std::to_string(requested.dimension)}},
      {"sync", {describe(open.sync), describe(requested.sync)}},
      {"index_mode", {describe(open.index_mode), describe(requested.index_mode)}},
      {"max_entries",
       {describe_limit(open.capacity.max_entries), describe_limit(requested.capacity.max_entries)}},
      {"max_bytes",
       {describe_limit(open.capacity.max_bytes), describe_limit(requested.capacity.max_bytes)}},
      {"checkpoint", {describe(open.checkpoint), describe(requested.checkpoint)}},
  };
  for (const auto& [name, values] : options) {
    if (values.first != values.second) return ConfigDifference{name, values.first, values.second};
  }
  return std::nullopt;
}

// Which directories this process has open. A slot is held by the OpenDirectory that claimed it
// from the start of its open to the end of its close; other opens of the directory wait while
// the holder is opening or closing, and join it while it is open.
struct OpenDirectory::Registry {
  struct Slot {
    const OpenDirectory* holder = nullptr;
    pid_t owner = 0;     // the process of the holder; a forked child ignores its parent's slots
    bool ready = false;  // the holder's store is open
    std::weak_ptr<OpenDirectory> open;
  };
  // Guards `slots`.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Slot> slots;
};

OpenDirectory::Registry& OpenDirectory::registry() {
  static auto* registry = new Registry();  // never destroyed: handles may outlive statics
  return *registry;
}

OpenDirectory::OpenDirectory(Key key, int fd, std::filesystem::path path,
                             const TessaraDBConfig& config)
    : key_(key), fd_(fd), owner_(::getpid()), path_(std::move(path)), config_(config) {}

bool OpenDirectory::opened_by_this_process() const { return owner_ == ::getpid(); }

Result<std::shared_ptr<OpenDirectory>, TessaraDBError> OpenDirectory::open(
    const std::filesystem::path& directory, const TessaraDBConfig& config) {
  if (auto invalid = refuse_config(config)) {
    return TessaraDBError{TessaraDBError::InvalidConfig{std::move(*invalid)}};
  }
  if (auto created = default_file_system().create_directories(directory); !created) {
    return TessaraDBError{TessaraDBError::Io{std::move(created).error()}};
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno, "open " + directory.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return io_error(error, "stat " + directory.string());
  }
  const Key key{info.st_dev, info.st_ino};
  const pid_t self = ::getpid();

  Registry& r = registry();
  std::shared_ptr<OpenDirectory> fresh;
  {
    std::unique_lock lock(r.mutex);
    for (;;) {
      Registry::Slot& slot = r.slots[key];
      if (slot.holder == nullptr || slot.owner != self) break;
      if (slot.ready) {
        if (auto existing = slot.open.lock()) {
          ::close(fd);  // only used to identify the directory
          if (auto difference = first_difference(existing->config_, config)) {
            return TessaraDBError{TessaraDBError::ConfigMismatch{
                existing->path_.string(), std::move(difference->option),
                std::move(difference->open_value), std::move(difference->requested_value)}};
          }
          return existing;
        }
      }
      // The holder is still opening, or its last handle is gone and its store is closing.
      r.changed.wait(lock);
    }
    fresh.reset(new OpenDirectory(key, fd, directory, config));  // owns fd from here on
    r.slots[key] = Registry::Slot{fresh.get(), self, false, fresh};
  }

  auto opened = fresh->lock_and_open();
  std::scoped_lock lock(r.mutex);
  const auto slot = r.slots.find(key);
  if (opened) {
    slot->second.ready = true;
  } else {
    r.slots.erase(slot);
  }
  r.changed.notify_all();
  if (!opened) return std::move(opened).error();
  return fresh;
}

Result<void, TessaraDBError> OpenDirectory::lock_and_open() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return io_error(0, "database directory " + path_.string() + " is in use by another process");
    }
    return io_error(errno, "lock " + path_.string());
  }
  StoreOptions options;
  options.layout = DatabaseLayout(path_);
  options.dimension = config_.dimension;
  options.sync = config_.sync;
  options.checkpoint = config_.checkpoint;
  options.capacity = config_.capacity;
  options.index_mode = config_.index_mode;
  // This is the process's only store on the directory: what a crash left half written is
  // nobody's rewrite in progress.
  options.remove_stale_temporaries = true;
  auto store = TessaraDBStore::open(options, default_file_system());
  if (!store) return TessaraDBError{TessaraDBError::Store{std::move(store).error()}};
  store_ = std::move(*store);
  // Above every id the database has ever stored, deleted ones included: an id outside callers
  // kept never comes to name another memory.
  next_id_.store(store_->snapshot()->state_machine.id_high_water() + 1);
  return {};
}

OpenDirectory::~OpenDirectory() {
  if (opened_by_this_process()) {
    store_.reset();  // threads joined and files written before the lock goes
  } else {
    // A forked child: joining threads that exist only in the parent would hang, and closing the
    // store would write to the parent's files. The child's copy is left to the process's end.
    static_cast<void>(store_.release());
  }
  // Closing the last descriptor of the description releases the flock. In a forked child the
  // descriptor is the child's own copy: closing it leaves the parent's lock in place.
  ::close(fd_);
  Registry& r = registry();
  std::scoped_lock lock(r.mutex);
  if (const auto slot = r.slots.find(key_); slot != r.slots.end() && slot->second.holder == this) {
    r.slots.erase(slot);
  }
  r.changed.notify_all();
}

}  // namespace tessaradb
