// reduction.cpp compiled for AVX2 (four-lane vectors); see isa.h.
#define QUORVALE_WIDE_LANES
#include "isa.h"
#if defined(QUORVALE_HAVE_WIDE_LANES)
#include "reduction.cpp"
#if defined(__clang__)
#pragma clang attribute pop
#endif
#endif
