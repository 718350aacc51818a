#pragma once

// Measures the largest single allocation a piece of code makes, so a test can show that a
// decoder sizes its buffers from the bytes it was given rather than from a length it read.
//
// allocation_tracking.cpp replaces the global allocation functions of the binary that links it,
// so it is not part of the testing library: only the storage tests link it (db/CMakeLists.txt).
// Tracking is per thread.

#include <cstddef>

namespace tessaradb::testing {

// Forgets the largest allocation seen so far and starts watching this thread's allocations.
void start_allocation_tracking();

// Stops watching and returns the size of the largest single allocation since the start.
std::size_t stop_allocation_tracking();

}  // namespace tessaradb::testing
