#pragma once

// Notices: what the library has to tell its user that is neither a result nor an error (an
// HNSW file loaded or rebuilt at open, a torn log tail cut, a background sync that failed).
// The library never prints them; it hands them to the process's log sink, which an embedding
// application installs (the Python module forwards them to the `logging` logger "tessaradb").
// Without a sink they are dropped.
//
// Thread-safety: log_notice may be called from any thread, also while the caller holds its own
// locks, so a sink must return quickly and must not call back into the library. set_log_sink
// may run at any time; it waits for notices being delivered to the previous sink, so the
// previous sink is never called once it has returned.

#include <cstdint>
#include <string_view>

namespace tessaradb {

enum class LogLevel : std::uint8_t {
  Info = 0,     // routine: what an open found and did
  Warning = 1,  // a repair, or a failure the library worked around
};

// Receives one notice: its level and its text (one line, no trailing newline), valid during the
// call only.
using LogSink = void (*)(LogLevel level, std::string_view text);

// Installs `sink` for the whole process (nullptr: drop notices) and returns the previous one.
// Returns once no notice is being delivered to the previous sink.
LogSink set_log_sink(LogSink sink);

// Hands one notice to the installed sink, if any.
void log_notice(LogLevel level, std::string_view text);

}  // namespace tessaradb
