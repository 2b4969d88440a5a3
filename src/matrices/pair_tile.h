// The pair phase of the d x d reduction, one tile of kernel values at a time.
//
// For a kernel matrix K over the points, the reduction needs
//   B = (U + U') X,   U the strict upper triangle of K,
//   c'_l = the off-diagonal total of column l of K,
// from which the d x d matrix follows in O(n d^2) (see reduction.h).  Each
// stored K(i, j), i < j, feeds row i of B with K(i, j) x_j, row j of B with
// K(i, j) x_i, and the column total of j.  The tile kernel below does that
// for a tile of pairs; whether the tile was read from a stored matrix (the
// reduction) or computed (a composite), the arithmetic is the same, and so
// is every result.
#ifndef QUORVALE_PAIR_TILE_H
#define QUORVALE_PAIR_TILE_H

#include "block_copy.h"
#include "compensated_sums.h"
#include "double_double.h"
#include "lanes.h"
#include "pair_sums.h"
#include "tile_walk.h"

QUORVALE_BEGIN_ISA

// Terms summed one after another before their sum joins B: short runs keep
// the rounding of the pair sums small.
constexpr index_t sum_run = 16;
// Compensated, a run rounds nothing, and shorter runs leave fewer pairs of a
// diagonal tile to the sums one row at a time (add_edge_sums).
constexpr index_t compensated_run = 8;

// sum over b in [b0, b1) of K(a, b) X(c0 + b, k) for the lane_block rows
// a0 .. and for the coordinates k = k0 .. k0+coords-1 at once (they share the
// loads of K, and give the adder coords * lane_block / lane_width independent
// chains), joined to B(r0 + a, k) without rounding.
// kt[b*ldkt + a] = K(a, b); x points at X(c0, k0), B and B_lo at (r0+a0, k0).
template <int coords>
__attribute__((always_inline)) inline void add_block_sums(
    const double* __restrict kt, index_t ldkt, index_t a0, index_t b0, index_t b1,
    const double* __restrict x, index_t n, double* __restrict B, double* __restrict B_lo)
{
    constexpr int nv = lane_block / lane_width;
    // The sums live in registers only if the loops over c and v are unrolled,
    // which the compiler does not do by itself beyond two of each.
    lanes sums[coords][nv];
#pragma GCC unroll 8
    for (int c = 0; c < coords; ++c)
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) sums[c][v] = splat(0.0);
    for (index_t b = b0; b < b1; ++b) {
        const double* kb = kt + b * ldkt + a0;
        lanes w[nv];
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) w[v] = load_lanes(kb + v * lane_width);
#pragma GCC unroll 8
        for (int c = 0; c < coords; ++c) {
            const lanes xb = splat(x[b + c * n]);
#pragma GCC unroll 8
            for (int v = 0; v < nv; ++v) sums[c][v] += w[v] * xb;
        }
    }
#pragma GCC unroll 8
    for (int c = 0; c < coords; ++c)
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v)
            join_lanes<low_part::absent>(B + c * n + v * lane_width, B_lo + c * n + v * lane_width,
                                   sums[c][v], sums[c][v]);
}

// Which pairs (a, b) of a side's block are in the strict upper triangle: all
// of them off the diagonal; on a diagonal tile b > a for the sums into rows,
// and b < a for the sums into columns (the block seen transposed).
enum class side_mask { all, above, below };

// The sums of add_block_sums for rows a0 .. a1-1 one at a time, each over the
// b in [b0, b1) that its mask keeps.
template <summation sums>
inline void add_edge_sums(const double* __restrict kt, index_t ldkt, index_t a0, index_t a1,
                          index_t b0, index_t b1, side_mask mask, const double* __restrict x,
                          double* __restrict B, double* __restrict B_lo)
{
    constexpr bool compensated = sums == summation::compensated;
    for (index_t a = a0; a < a1; ++a) {
        const index_t first = (mask == side_mask::above) ? std::max(b0, a + 1) : b0;
        const index_t last = (mask == side_mask::below) ? std::min(b1, a) : b1;
        if constexpr (compensated) {
            add_row_sum_compensated(kt + a, ldkt, first, last, x, B[a - a0], B_lo[a - a0]);
        } else {
            double acc = 0.0;
            for (index_t b = first; b < last; ++b) acc += kt[b * ldkt + a] * x[b];
            const dd s = two_sum(B[a - a0], acc);
            B[a - a0] = s.hi;
            B_lo[a - a0] += s.lo;
        }
    }
}

// One side of a tile in the pair phase: the sums over b of K(a, b) X(c0 + b, k)
// into B(r0 + a, k), for the rows a < nr and the columns b < nc that `mask`
// keeps, with kt[b*ldkt + a] = K(a, b).  X is n x d, as B and B_lo; packed
// holds packed_rows_size doubles (coordinate_rows below).
struct tile_side {
    const double* kt;
    index_t ldkt;
    const double* X;
    index_t n;
    index_t r0, nr;  // rows r0 .. r0+nr-1 of B
    index_t c0, nc;  // rows c0 .. c0+nc-1 of X
    side_mask mask;
    double* B;
    double* B_lo;
    double* packed;
};

// A run of columns [b0, b1) and the rows that take part in it: [f0, f1)
// have every b of the run, [e0, e1) some of them (on a diagonal tile).
struct run_rows {
    index_t b0, b1;
    index_t f0, f1;
    index_t e0, e1;
};

inline run_rows rows_of_run(const tile_side& t, index_t b0, index_t b1)
{
    run_rows r{b0, b1, 0, t.nr, 0, 0};
    if (t.mask == side_mask::above) {
        r.f1 = std::min(t.nr, b0);
        r.e0 = r.f1;
        r.e1 = std::min(t.nr, b1 - 1);
    } else if (t.mask == side_mask::below) {
        r.f0 = std::min(t.nr, b1);
        r.e0 = std::min(t.nr, b0 + 1);
        r.e1 = r.f0;
    }
    return r;
}

// Coordinates whose sums share the loads of K in add_block_sums: with the
// lane_block rows in lane_block / lane_width vectors, that makes eight
// independent chains of additions in either build, enough to keep the adder
// busy through its latency, and the sums still fit the registers.
constexpr int coordinate_group = lane_width;
static_assert(lane_block % lane_width == 0, "a block of rows is a whole number of vectors");
static_assert(coordinate_block % coordinate_group == 0,
              "a block of coordinates is a whole number of groups");

// A tile side's rows of X, B and B_lo for the coordinates k0 .. k0+count-1
// (count <= coordinate_block): x[b + c*ld] = X(c0 + b, k0 + c) and
// B[a + c*ld] = B(r0 + a, k0 + c), either in place (ld = n) or packed side
// by side (ld = tile_edge).
struct coordinate_rows {
    const double* x;
    double* B;
    double* B_lo;
    index_t ld;
    index_t count;
};

// Whether columns n doubles apart put the same rows into a few cache sets:
// their distance a multiple of 2 KiB.  Then the rows of a block of
// coordinates (or the 64 columns of a tile) cannot all stay in the
// first-level cache, and the loops read them from a packed copy, 12 KiB of
// consecutive lines; elsewhere they stay in place, where they spread over
// the cache on their own.
inline bool columns_share_cache_sets(index_t n) { return n % 256 == 0; }

// The sums of a run for a block of coordinates: the rows with
// every b of the run in blocks of lane_block rows and coordinate_group
// coordinates (compensated, one coordinate after the other: the registers
// hold the sums of one), the others one by one.
template <summation sums>
inline void add_run_sums(const tile_side& t, const run_rows& r, const coordinate_rows& p)
{
    constexpr bool compensated = sums == summation::compensated;
    const index_t ld = p.ld;
    const double* x = p.x;
    double* B = p.B;
    double* B_lo = p.B_lo;
    index_t a0 = r.f0;
    for (; a0 + lane_block <= r.f1; a0 += lane_block) {
        index_t c = 0;
        if constexpr (compensated) {
            for (; c < p.count; ++c)
                add_block_sums_compensated<1>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                              B + c * ld + a0, B_lo + c * ld + a0);
        } else {
            for (; c + coordinate_group <= p.count; c += coordinate_group) {
                // In the wide build a last five or six coordinates go in one
                // block (10 or 12 sums in registers) rather than four and a
                // short one that waits on the adder's latency.
                if (coordinate_group == 4 && p.count - c >= 5 && p.count - c <= 6) break;
                add_block_sums<coordinate_group>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                                 B + c * ld + a0, B_lo + c * ld + a0);
            }
            if constexpr (coordinate_group == 4) {
                if (p.count - c == 6) {
                    add_block_sums<6>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                      B + c * ld + a0, B_lo + c * ld + a0);
                    c += 6;
                } else if (p.count - c == 5) {
                    add_block_sums<5>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                      B + c * ld + a0, B_lo + c * ld + a0);
                    c += 5;
                }
            }
            if constexpr (coordinate_group > 2)
                for (; c + 2 <= p.count; c += 2)
                    add_block_sums<2>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                      B + c * ld + a0, B_lo + c * ld + a0);
            for (; c < p.count; ++c)
                add_block_sums<1>(t.kt, t.ldkt, a0, r.b0, r.b1, x + c * ld, ld,
                                  B + c * ld + a0, B_lo + c * ld + a0);
        }
    }
    for (index_t c = 0; c < p.count; ++c) {
        const index_t o = c * ld;
        add_edge_sums<sums>(t.kt, t.ldkt, a0, r.f1, r.b0, r.b1, side_mask::all, x + o,
                                   B + o + a0, B_lo + o + a0);
        if (r.e0 < r.e1)
            add_edge_sums<sums>(t.kt, t.ldkt, r.e0, r.e1, r.b0, r.b1, t.mask, x + o,
                                       B + o + r.e0, B_lo + o + r.e0);
    }
}

// One side of the pair phase: for each row a, each coordinate k and each run
// of sum_run (compensated: compensated_run) columns, the sum over the run of
// K(a, b) X(c0 + b, k), in ascending b, joined to B(r0 + a, k), the runs in
// ascending order.  The sums of different coordinates are independent, so the
// coordinates go in blocks, each block through all the runs.
template <summation sums>
inline void add_side_sums(const tile_side& t, index_t d)
{
    constexpr bool compensated = sums == summation::compensated;
    constexpr index_t run = compensated ? compensated_run : sum_run;
    constexpr index_t ld = tile_edge;
    const bool packed = columns_share_cache_sets(t.n);
    double* px = t.packed;
    double* pB = px + ld * coordinate_block;
    double* pB_lo = pB + ld * coordinate_block;
    for (index_t k0 = 0, count = 0; k0 < d; k0 += count) {
        // In place, a last block of fewer than a group's coordinates joins
        // the one before (at d = 10: one pass over the tile, not two, the
        // second with a short group of sums); the packed copy holds only
        // coordinate_block.
        count = std::min(coordinate_block, d - k0);
        if (!packed && d - k0 - count < coordinate_group) count = d - k0;
        const index_t o = k0 * t.n;
        coordinate_rows rows{t.X + o + t.c0, t.B + o + t.r0, t.B_lo + o + t.r0, t.n, count};
        if (packed) {
            copy_columns(rows.x, t.n, t.nc, count, px, ld);
            copy_columns(rows.B, t.n, t.nr, count, pB, ld);
            copy_columns(rows.B_lo, t.n, t.nr, count, pB_lo, ld);
            rows = coordinate_rows{px, pB, pB_lo, ld, count};
        }
        for (index_t b0 = 0; b0 < t.nc; b0 += run)
            add_run_sums<sums>(t, rows_of_run(t, b0, std::min(t.nc, b0 + run)), rows);
        if (packed) {
            copy_columns(pB, ld, t.nr, count, t.B + o + t.r0, t.n);
            copy_columns(pB_lo, ld, t.nr, count, t.B_lo + o + t.r0, t.n);
        }
    }
}

// A tile's kernel values in both layouts: w[a*ldw + b] and wt[b*ldwt + a]
// both hold K(i0+a, j0+b) (tile_span).
struct tile_values {
    const double* w;
    index_t ldw;
    const double* wt;
    index_t ldwt;
};

// Both sides of a tile's sums into B: rows i from the column-major copy wt,
// rows j from the row-major w, where the roles swap: K'(b, a) = w[a*ldw + b].
template <summation sums>
inline void add_tile_sides(const double* X, index_t n, index_t d, const tile_span& span,
                           const tile_values& v, const pair_sums& s)
{
    const index_t i0 = span.i0, ni = span.ni, j0 = span.j0, nj = span.nj;
    const double *w = v.w, *wt = v.wt;
    const index_t ldw = v.ldw, ldwt = v.ldwt;
    const bool diagonal = (i0 == j0);
    add_side_sums<sums>(tile_side{wt, ldwt, X, n, i0, ni, j0, nj,
                                         diagonal ? side_mask::above : side_mask::all, s.B,
                                         s.B_lo, s.packed},
                               d);
    add_side_sums<sums>(tile_side{w, ldw, X, n, j0, nj, i0, ni,
                                         diagonal ? side_mask::below : side_mask::all, s.B,
                                         s.B_lo, s.packed},
                               d);
}

// The tile kernel below, compensated (kept out of line, so that the plain
// kernel still inlines into the tile loops as before).
__attribute__((noinline)) inline void pair_tile_compensated(const double* X, index_t n,
                                                            index_t d, const tile_span& span,
                                                            const tile_values& v,
                                                            const pair_sums& s)
{
    const index_t i0 = span.i0, ni = span.ni, j0 = span.j0, nj = span.nj;
    const double* w = v.w;
    const index_t ldw = v.ldw;
    const bool diagonal = (i0 == j0);
    add_tile_sides<summation::compensated>(X, n, d, span, v, s);
    // Column totals, each entry joining its total on its own.
    for (index_t a = 0; a < ni; ++a) {
        const index_t first = first_column(diagonal, a);
        if (first < nj)
            accumulate(s.total + j0 + first, s.total_lo + j0 + first, w + a * ldw + first,
                       nj - first);
    }
}

// ctot[b] = sum over a in [a0, a1), ascending, of w[a*ldw + b], for b < nj:
// the sums of lane_block columns at a time held in registers while the rows
// go by (summed in place, each row would wait on the store of the one before).
inline void add_column_sums(const double* __restrict w, index_t ldw, index_t a0, index_t a1,
                            index_t nj, double* __restrict ctot)
{
    constexpr int nv = lane_block / lane_width;
    index_t b0 = 0;
    for (; b0 + lane_block <= nj; b0 += lane_block) {
        lanes t[nv];
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) t[v] = splat(0.0);
        for (index_t a = a0; a < a1; ++a)
#pragma GCC unroll 8
            for (int v = 0; v < nv; ++v) t[v] += load_lanes(w + a * ldw + b0 + v * lane_width);
#pragma GCC unroll 8
        for (int v = 0; v < nv; ++v) store_lanes(ctot + b0 + v * lane_width, t[v]);
    }
    for (index_t b = b0; b < nj; ++b) {
        double t = 0.0;
        for (index_t a = a0; a < a1; ++a) t += w[a * ldw + b];
        ctot[b] = t;
    }
}

// Tile kernel of the pair phase, for the points X (n x d).
// Shape: rows i = i0 .. i0+ni-1, columns j = j0 .. j0+nj-1 (span), j0 >= i0,
// ni, nj <= tile_edge; on a diagonal tile (j0 == i0) only the pairs j > i.
// v.w[a*ldw + b] and v.wt[b*ldwt + a] both hold K(i0+a, j0+b): the column-major
// copy serves the sums into rows i, the row-major one the sums into rows j,
// so each block of sums runs across contiguous memory in vector lanes.
// Adds to B rows i the tile's sums K X_j, to B rows j the sums K' X_i, and
// to the totals of j the tile's column totals; every sum runs over at most
// sum_run terms before it joins B without rounding (or, compensated, over the
// run in hi + lo, and each entry of a column total joins it on its own).
// The row totals are the caller's (row_totals.h), since only they know
// which triangle of a stored matrix the column totals of rows i come from.
inline void pair_tile(const double* X, index_t n, index_t d, const tile_span& span,
                      const tile_values& v, const pair_sums& s)
{
    if (s.compensated) {
        pair_tile_compensated(X, n, d, span, v, s);
        return;
    }
    const index_t i0 = span.i0, ni = span.ni, j0 = span.j0, nj = span.nj;
    const double* w = v.w;
    const index_t ldw = v.ldw;
    const bool diagonal = (i0 == j0);
    add_tile_sides<summation::plain>(X, n, d, span, v, s);
    // Column totals, in runs of sum_run rows.
    double* __restrict ctot = s.cols_total;
    for (index_t a0 = 0; a0 < ni; a0 += sum_run) {
        const index_t a1 = std::min(ni, a0 + sum_run);
        const index_t first = first_column(diagonal, a0);
        if (diagonal) {
            for (index_t b = 0; b < nj; ++b) ctot[b] = 0.0;
            for (index_t a = a0; a < a1; ++a) {
                const double* __restrict ka = w + a * ldw;
                for (index_t b = first_column(diagonal, a); b < nj; ++b) ctot[b] += ka[b];
            }
        } else {
            add_column_sums(w, ldw, a0, a1, nj, ctot);
        }
        if (first < nj)
            accumulate(s.total + j0 + first, s.total_lo + j0 + first, ctot + first, nj - first);
    }
}

QUORVALE_END_ISA

#endif
