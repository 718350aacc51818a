#pragma once

// IoError: what a failed file operation reports. Kept apart from file.hpp so that the layers
// above can name the error without the file-system interface.

#include <string>

namespace tessaradb {

// A failed system call, or a file that ended where more bytes were required.
struct IoError {
  int code = 0;         // the errno value; 0 when the failure did not come from the system
  std::string context;  // what was being done and on what, e.g. "open /db/tessaradb.wal"

  // e.g. "open /db/tessaradb.wal: No such file or directory (os error 2)", or for code 0 the
  // context alone ("read /db/segments/000000.seg: unexpected end of file").
  std::string message() const;

  // True when the path (or one of its parents) does not exist.
  bool is_not_found() const;
};

}  // namespace tessaradb
