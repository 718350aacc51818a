#include "io/stale_temporaries.hpp"

namespace tessaradb {

void remove_stale_rewrite_temporaries(const DatabaseLayout& layout, FileSystem& fs) {
  for (const auto& temp : layout.rewrite_temporaries()) {
    // Only a regular file by that name is ours: a directory or a link there was made by
    // someone else, and removing it could reach beyond the database.
    auto regular = fs.is_regular_file(temp);
    if (!regular || !*regular) continue;
    (void)fs.remove_all(temp);
  }
}

}  // namespace tessaradb
