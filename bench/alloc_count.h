#pragma once
// Counts of the process's heap allocations, for the benchmarks' "allocations
// per row" figures.
//
// Linking the `gxr_alloc_count` object library replaces the global
// allocation functions with counting ones (every form of operator new and
// delete). In sanitizer builds the sanitizers own operator new: nothing is
// replaced and both counts stay 0. Thread-safe.

#include <cstdint>

namespace gxr::bench {

// Allocations made through operator new since the process started.
uint64_t Allocations();
// Bytes asked of operator new since the process started.
uint64_t AllocatedBytes();

}  // namespace gxr::bench
