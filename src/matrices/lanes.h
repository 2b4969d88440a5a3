// Short double vectors for the blocks of sums the tile kernels keep in
// registers: two lanes (SSE2 on x86-64, NEON on ARM64, plain code elsewhere)
// or, in the wide build, four (AVX2).  Each lane does its own IEEE
// operations: the results are those of the scalar code.
#ifndef QUORVALE_LANES_H
#define QUORVALE_LANES_H

#include <cstring>

#include "isa.h"
#include "points.h"

namespace quorvale {

// The two ways the tile loops sum, the template argument that chooses the
// loop: every addition rounded, or every sum carried as hi + lo
// (compensated_sums.h).
enum class summation { plain, compensated };

// Whether join_lanes adds a low part of the joined value too.
enum class low_part { absent, added };

}  // namespace quorvale

QUORVALE_BEGIN_ISA

#if defined(QUORVALE_WIDE_LANES)
constexpr int lane_width = 4;
typedef double lanes __attribute__((vector_size(32)));
#else
constexpr int lane_width = 2;
typedef double lanes __attribute__((vector_size(16)));
#endif

// Rows, columns or pairs handled together in registers by the tile kernels.
constexpr index_t lane_block = 8;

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

// hi + lo += part (+ part_lo) lane by lane in registers, hi taking the
// rounded sum and lo its error, as two_sum() does (double_double.h).
template <low_part L>
__attribute__((always_inline)) inline void add_to_lanes(lanes& hi, lanes& lo, lanes part,
                                                        lanes part_lo)
{
    const lanes total = hi + part;
    const lanes back = total - hi;
    lanes error = (hi - (total - back)) + (part - back);
    if constexpr (L == low_part::added) error = error + part_lo;
    hi = total;
    lo = lo + error;
}

// The same on hi and lo in memory.  Written out rather than through
// add_to_lanes(): lo loaded only once the sum is formed, the pair phase
// (add_block_sums) runs fewer instructions (0.7% of IplusMnorm at n = 2000,
// d = 50, bench/callgrind_reduction.sh).
template <low_part L>
inline void join_lanes(double* __restrict hi, double* __restrict lo, lanes part, lanes part_lo)
{
    const lanes h = load_lanes(hi);
    const lanes total = h + part;
    const lanes back = total - h;
    lanes error = (h - (total - back)) + (part - back);
    if constexpr (L == low_part::added) error = error + part_lo;
    store_lanes(hi, total);
    store_lanes(lo, load_lanes(lo) + error);
}

QUORVALE_END_ISA

#endif
