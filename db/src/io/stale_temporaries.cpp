#include "io/stale_temporaries.hpp"

#include <system_error>

namespace tessaradb {

void remove_stale_rewrite_temporaries(const DatabaseLayout& layout, FileSystem& fs) {
  for (const auto& temp : layout.rewrite_temporaries()) {
    // Only a regular file by that name is ours: a directory or a link there was made by
    // someone else, and removing it could reach beyond the database.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(temp, ec))) continue;
    (void)fs.remove_all(temp);
  }
}

}  // namespace tessaradb
