#include "core/log.hpp"

#include <mutex>
#include <shared_mutex>

namespace tessaradb {
namespace {

// Guards g_sink: shared while a notice is delivered, exclusive while the sink is replaced, so
// a replaced sink is never called once set_log_sink has returned.
std::shared_mutex& sink_mutex() {
  static auto* mutex = new std::shared_mutex();  // never destroyed: threads may log at exit
  return *mutex;
}
LogSink g_sink = nullptr;

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::unique_lock lock(sink_mutex());
  const LogSink previous = g_sink;
  g_sink = sink;
  return previous;
}

void log_notice(LogLevel level, std::string_view text) {
  std::shared_lock lock(sink_mutex());
  if (g_sink != nullptr) g_sink(level, text);
}

}  // namespace tessaradb
