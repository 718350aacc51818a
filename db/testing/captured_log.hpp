#pragma once

// Test helper: catches the library's notices (core/log.hpp) for the lifetime of a CapturedLog,
// one at a time per process, and gives them back as lines ("<text>\n" each, in order) or with
// their levels. The previous sink is restored on destruction.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace tessaradb::testing {

class CapturedLog {
 public:
  CapturedLog() {
    clear();
    previous_ = set_log_sink(&CapturedLog::sink);
  }
  ~CapturedLog() { set_log_sink(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every notice so far, one per line.
  std::string text() const {
    std::scoped_lock lock(mutex());
    std::string out;
    for (const auto& [level, line] : notices_storage()) out += line + "\n";
    return out;
  }

  std::vector<std::pair<LogLevel, std::string>> notices() const {
    std::scoped_lock lock(mutex());
    return notices_storage();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<LogLevel, std::string>>& notices_storage() {
    static std::vector<std::pair<LogLevel, std::string>> notices;
    return notices;
  }
  static void clear() {
    std::scoped_lock lock(mutex());
    notices_storage().clear();
  }
  static void sink(LogLevel level, std::string_view text) {
    std::scoped_lock lock(mutex());
    notices_storage().emplace_back(level, std::string(text));
  }

  LogSink previous_ = nullptr;
};

}  // namespace tessaradb::testing
