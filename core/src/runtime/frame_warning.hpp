// Brackets a coroutine that g++ 12 wrongly reports at -O2 with
// -Wmismatched-new-delete: it inlines the frame's allocation (Asio's
// recycling allocator, which falls back to aligned_alloc) and then sees the
// frame's own operator delete, which hands the block back to that same
// allocator, as a mismatch. The pair is Asio's and matches; which coroutines
// get the report depends on the optimiser's inlining, so only those it names
// are bracketed.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define ZELK_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define ZELK_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define ZELK_ASIO_FRAME_WARNING_OFF
#define ZELK_ASIO_FRAME_WARNING_ON
#endif
