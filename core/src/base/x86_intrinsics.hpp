// <immintrin.h> for x86 code. GCC 12's AVX-512 intrinsics start from a
// self-initialised "undefined" register that its own -Wuninitialized reports
// wherever they are inlined; the warning is about the header, not the caller.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
