// Pair sums of the tile kernel in twice the working precision, for small n.
//
// The plain tile kernel (pair_tile.h) rounds each product K(a, b) x_b and
// each partial sum of a run of sum_run terms.  Where n is small every sum of
// B is one or a few such runs, so those roundings are the whole error of the
// result, and they are of the same size as the roundings of a direct
// evaluation.  Here each product is split exactly into p + e (Dekker, as
// two_prod()) and each sum is kept as hi + lo (two_sum()), so that B comes out
// as if summed in twice the precision and the final rounding of M dominates.
// Each lane does the scalar operations of two_prod() and two_sum(), in the
// same order in the two-lane and four-lane builds.
#ifndef QUORVALE_COMPENSATED_SUMS_H
#define QUORVALE_COMPENSATED_SUMS_H

#include "double_double.h"
#include "lanes.h"

QUORVALE_BEGIN_ISA

// hi + lo += w * x without rounding the product, for the lanes w and the
// scalar x: w = wh + wl and x = xh + xl are their splits (split(),
// double_double.h), so each partial product is exact.  The sum rounds once
// into hi, and its error and that of the product join lo.
inline void add_exact_product(lanes w, lanes wh, lanes wl, lanes x, lanes xh, lanes xl,
                              lanes& hi, lanes& lo)
{
    const lanes p = w * x;
    const lanes e = ((wh * xh - p) + wh * xl + wl * xh) + wl * xl;
    const lanes s = hi + p;
    const lanes back = s - hi;
    lo = lo + (((hi - (s - back)) + (p - back)) + e);
    hi = s;
}

// The compensated form of add_block_sums() (pair_tile.h): for the rows
// a0 .. a0+lane_block-1 and the coordinates k0 .. k0+coords-1, the sum over b in
// [b0, b1) of K(a, b) X(c0 + b, k), as hi + lo, then joined to B + B_lo.
// kt[b*ldkt + a] = K(a, b); x points at X(c0, k0), B and B_lo at (r0+a0, k0).
template <int coords>
inline void add_block_sums_compensated(const double* __restrict kt, index_t ldkt,
                                       index_t a0, index_t b0, index_t b1,
                                       const double* __restrict x, index_t n,
                                       double* __restrict B, double* __restrict B_lo)
{
    constexpr int nv = lane_block / lane_width;
    lanes hi[coords][nv], lo[coords][nv];
    for (int c = 0; c < coords; ++c)
        for (int v = 0; v < nv; ++v) hi[c][v] = lo[c][v] = splat(0.0);
    for (index_t b = b0; b < b1; ++b) {
        const double* kb = kt + b * ldkt + a0;
        lanes w[nv], wh[nv], wl[nv];
        for (int v = 0; v < nv; ++v) {
            w[v] = load_lanes(kb + v * lane_width);
            split(w[v], wh[v], wl[v]);
        }
        for (int c = 0; c < coords; ++c) {
            const double xb = x[b + c * n];
            double xh, xl;
            split(xb, xh, xl);
            const lanes X = splat(xb), XH = splat(xh), XL = splat(xl);
            for (int v = 0; v < nv; ++v)
                add_exact_product(w[v], wh[v], wl[v], X, XH, XL, hi[c][v], lo[c][v]);
        }
    }
    for (int c = 0; c < coords; ++c)
        for (int v = 0; v < nv; ++v)
            join_lanes<low_part::added>(B + c * n + v * lane_width,
                                         B_lo + c * n + v * lane_width, hi[c][v], lo[c][v]);
}

// One row's sum over b in [first, last) of K(a, b) x_b, kt[b*ldkt] = K(a, b),
// as hi + lo, joined to B + B_lo: the scalar form of the block above.
inline void add_row_sum_compensated(const double* __restrict kt, index_t ldkt,
                                    index_t first, index_t last,
                                    const double* __restrict x, double& B, double& B_lo)
{
    double hi = 0.0, lo = 0.0;
    for (index_t b = first; b < last; ++b) {
        const dd p = two_prod(kt[b * ldkt], x[b]);
        const dd s = two_sum(hi, p.hi);
        hi = s.hi;
        lo = lo + (s.lo + p.lo);
    }
    const dd s = two_sum(B, hi);
    B = s.hi;
    B_lo = B_lo + (s.lo + lo);
}

// Whether the pair phase of a reduction of n points runs compensated.  It
// depends on n alone, so that a stored matrix and its tiles computed by a
// composite take the same branch.
//
// Measured against quadruple precision on matrices of mixed sign, the plain
// kernel came out less accurate than the closed form in R in one case in six
// to ten at d = 1 to 4 for n up to 128, the compensated one in none (its M was
// correctly rounded).  Up to n = 128 the pair phase is at most three tiles, and
// the compensated reduction takes 1.5 to 2.5 times the instructions of the
// plain one (1.7e6 more at n = 128, d = 10: well under a millisecond).  Beyond,
// the plain kernel still falls behind now and then (one case in ten to twenty
// at d = 1, fewer at larger d), but the cost climbs: 3.4 times at n = 256 and
// 4.4 times at n = 512 (d = 10).
inline bool compensated_pair_sums(index_t n) { return n <= 128; }

QUORVALE_END_ISA

#endif
