// The row totals of the pair phase: for the pairs i < j of a tile, the share
// of the off-diagonal column total of i that lies in row i of the tile
// (pair_tile() adds the column totals of j).
#ifndef QUORVALE_ROW_TOTALS_H
#define QUORVALE_ROW_TOTALS_H

#include <algorithm>

#include "double_double.h"
#include "lanes.h"
#include "pair_sums.h"
#include "tile_walk.h"

QUORVALE_BEGIN_ISA

// Row totals of a tile, sum over b of K(i0+a, j0+b) in ascending b, added to
// the totals of rows i0+a (compensated: each entry added to them on its own, in
// ascending b).  Two readings of the same sums, one per layout: for a
// symmetric matrix both give the same doubles.
//
// From a column-major copy (the composites): the lanes run over rows.
inline void add_row_totals_by_columns(const tile_span& span, const double* wt, index_t ldwt,
                                      double* rows_scratch, const pair_sums& s)
{
    const index_t i0 = span.i0, ni = span.ni, j0 = span.j0, nj = span.nj;
    const bool diagonal = (i0 == j0);
    if (s.compensated) {
        for (index_t b = 0; b < nj; ++b)
            accumulate(s.total + i0, s.total_lo + i0, wt + b * ldwt,
                       rows_before(diagonal, ni, b));
        return;
    }
    double* __restrict rt = rows_scratch;
    for (index_t a = 0; a < ni; ++a) rt[a] = 0.0;
    for (index_t b = 0; b < nj; ++b) {
        const double* __restrict kb = wt + b * ldwt;
        const index_t rows = rows_before(diagonal, ni, b);
        for (index_t a = 0; a < rows; ++a) rt[a] += kb[a];
    }
    accumulate(s.total + i0, s.total_lo + i0, rt, ni);
}

// From row-major storage (the lower triangle of a stored matrix, whose
// column i0+a holds the row's mirror entries contiguously).
inline void add_row_totals_by_rows(const tile_span& span, const double* w, index_t ldw,
                                   double* rows_scratch, const pair_sums& s)
{
    const index_t i0 = span.i0, ni = span.ni, j0 = span.j0, nj = span.nj;
    const bool diagonal = (i0 == j0);
    if (s.compensated) {
        for (index_t a = 0; a < ni; ++a) {
            const double* ka = w + a * ldw;
            double hi = s.total[i0 + a], lo = s.total_lo[i0 + a];
            for (index_t b = first_column(diagonal, a); b < nj; ++b) {
                const dd t = two_sum(hi, ka[b]);
                hi = t.hi;
                lo += t.lo;
            }
            s.total[i0 + a] = hi;
            s.total_lo[i0 + a] = lo;
        }
        return;
    }
    for (index_t a = 0; a < ni; ++a) {
        const double* __restrict ka = w + a * ldw;
        double rt = 0.0;
        for (index_t b = first_column(diagonal, a); b < nj; ++b) rt += ka[b];
        rows_scratch[a] = rt;
    }
    accumulate(s.total + i0, s.total_lo + i0, rows_scratch, ni);
}

// The row totals of a block of rows i0 .. i0+ni-1 from row-major storage,
// for all its tiles at once: for each tile (i0, j0), j0 = i0, i0 + tile_edge,
// .. < n, the sums and joins of add_row_totals_by_rows() on that tile, in
// that order of tiles for each row, hence the same doubles.  Tile by tile,
// the storage of the whole matrix (columns i0+a of A, n x n, in
// w[a*ldw + m] = A(m, i0+a)) would be read in 64 short runs per tile, too
// many streams for the hardware prefetchers; here lane_block columns at a
// time run down from row i0 to n - 1, their sums side by side (each row's
// sum is one chain of additions, so one row alone would wait on the latency
// of the adder).  Shape: w points at A(0, i0), ldw = n.
inline void add_row_totals_of_block(index_t i0, index_t ni, index_t n, const double* w,
                                    index_t ldw, double* rows_scratch, const pair_sums& s)
{
    if (s.compensated) {
        for (index_t j0 = i0; j0 < n; j0 += tile_edge)
            add_row_totals_by_rows(tile_span{i0, ni, j0, std::min(tile_edge, n - j0)}, w + j0,
                                   ldw, rows_scratch, s);
        return;
    }
    constexpr index_t g = lane_block;
    index_t a0 = 0;
    for (; a0 + g <= ni; a0 += g) {
        const double* col[g];
        for (index_t r = 0; r < g; ++r) col[r] = w + (a0 + r) * ldw;
        for (index_t j0 = i0; j0 < n; j0 += tile_edge) {
            const index_t end = std::min(n, j0 + tile_edge);
            // On the diagonal tile row i0+a starts after its diagonal entry:
            // the rows of the group first alone, up to where all have terms.
            const bool diagonal = (j0 == i0);
            const index_t common = diagonal ? std::min(end, i0 + a0 + g) : j0;
            double rt[g];
#pragma GCC unroll 8
            for (index_t r = 0; r < g; ++r) {
                double t = 0.0;
                for (index_t m = diagonal ? i0 + a0 + r + 1 : j0; m < common; ++m) t += col[r][m];
                rt[r] = t;
            }
            for (index_t m = common; m < end; ++m)
#pragma GCC unroll 8
                for (index_t r = 0; r < g; ++r) rt[r] += col[r][m];
            accumulate(s.total + i0 + a0, s.total_lo + i0 + a0, rt, g);
        }
    }
    for (; a0 < ni; ++a0) {
        const double* col = w + a0 * ldw;
        for (index_t j0 = i0; j0 < n; j0 += tile_edge) {
            const index_t end = std::min(n, j0 + tile_edge);
            double rt = 0.0;
            for (index_t m = (j0 == i0) ? i0 + a0 + 1 : j0; m < end; ++m) rt += col[m];
            accumulate(s.total + i0 + a0, s.total_lo + i0 + a0, &rt, 1);
        }
    }
}

QUORVALE_END_ISA

#endif
