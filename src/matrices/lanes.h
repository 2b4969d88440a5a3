// Short double vectors for the blocks of sums the tile kernels keep in
// registers: two lanes (SSE2 on x86-64, NEON on ARM64, plain code elsewhere)
// or, in the wide build, four (AVX2).  Each lane does its own IEEE
// operations: the results are those of the scalar code.
#ifndef QUORVALE_LANES_H
#define QUORVALE_LANES_H

#include <cstring>

#include "isa.h"

QUORVALE_BEGIN_ISA

#if defined(QUORVALE_WIDE_LANES)
constexpr int lane_width = 4;
typedef double lanes __attribute__((vector_size(32)));
#else
constexpr int lane_width = 2;
typedef double lanes __attribute__((vector_size(16)));
#endif

inline lanes load_lanes(const double* p)
{
    lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double* p, lanes v) { std::memcpy(p, &v, sizeof v); }

// x in every lane (one broadcast instruction).
#if defined(QUORVALE_WIDE_LANES)
inline lanes splat(double x) { return lanes{x, x, x, x}; }
#else
inline lanes splat(double x) { return lanes{x, x}; }
#endif

QUORVALE_END_ISA

#endif
