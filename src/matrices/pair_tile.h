// The pair phase of the d x d reduction, one tile of kernel values at a time.
//
// For a kernel matrix K over the points, the reduction needs
//   B = (U + U') X,   U the strict upper triangle of K,
//   c'_l = the off-diagonal total of column l of K,
// from which the d x d matrix follows in O(n d^2) (see reduction.h).  Each
// stored K(i, j), i < j, feeds row i of B with K(i, j) x_j, row j of B with
// K(i, j) x_i, and the column total of j.  The tile kernel below does that
// for a tile of pairs; whether the tile was read from a stored matrix or
// computed on the fly, the arithmetic is the same, and so is every result.
#ifndef QUORVALE_PAIR_TILE_H
#define QUORVALE_PAIR_TILE_H

#include "double_double.h"
#include "tile_walk.h"

namespace quorvale {

// Accumulators of the pair phase, all owned by the caller's scratch block.
// B and the totals are kept as hi + lo: a tile's partial sum joins them
// without rounding error, so only the sums within a tile round.
struct pair_sums {
    double* B;          // n x d, B(l, k) = B[l + k*n]
    double* B_lo;       // n x d
    double* total;      // n, off-diagonal column totals c'_l
    double* total_lo;   // n
    double* rows_acc;   // tile_edge x d: a tile's contribution to its rows of B
    double* cols_acc;   // tile_edge x d: a tile's contribution to its columns' rows of B
    double* cols_total; // tile_edge: a tile's column totals
};

// hi[t] + lo[t] += part[t], t < count, without rounding the sum.
inline void accumulate(double* __restrict hi, double* __restrict lo,
                       const double* __restrict part, index_t count)
{
    for (index_t t = 0; t < count; ++t) {
        const dd s = two_sum(hi[t], part[t]);
        hi[t] = s.hi;
        lo[t] += s.lo;
    }
}

// Terms summed one after another before their sum joins B: short runs keep
// the rounding of the pair sums small.
constexpr index_t sum_run = 16;

// Number of doubles of pair_sums' tile accumulators for d coordinates.
inline index_t pair_tile_scratch(index_t d) { return 2 * tile_edge * d + tile_edge; }

// On a diagonal tile only the pairs j > i belong to the strict upper triangle.
inline index_t rows_before(bool diagonal, index_t ni, index_t b)
{
    return diagonal ? (b < ni ? b : ni) : ni;
}
inline index_t first_column(bool diagonal, index_t a) { return diagonal ? a + 1 : 0; }

// Tile kernel of the pair phase.
// Shape: rows i = i0 .. i0+ni-1, columns j = j0 .. j0+nj-1, j0 >= i0,
// ni, nj <= tile_edge; on a diagonal tile (j0 == i0) only the pairs j > i.
// w[a*ldw + b] and wt[b*ldwt + a] both hold K(i0+a, j0+b): the row-major
// copy serves the sums into columns, the column-major one the sums into rows,
// so every inner loop runs over contiguous memory without a reduction.
// Adds to B rows i (and j) the tile's sums over its columns (and rows), and
// to total[j] the tile's column totals; the sums run within the tile first.
// The row totals are the caller's (add_row_totals_*), since only they know
// which triangle of a stored matrix the column totals of rows i come from.
inline void pair_tile(const double* X, index_t n, index_t d, index_t i0, index_t ni,
                      index_t j0, index_t nj, const double* w, index_t ldw,
                      const double* wt, index_t ldwt, const pair_sums& s)
{
    const bool diagonal = (i0 == j0);
    double* __restrict racc = s.rows_acc;
    double* __restrict cacc = s.cols_acc;
    double* __restrict ctot = s.cols_total;

    // Rows: racc(a, k) = sum over b of K(a, b) X(j0+b, k), in ascending b,
    // one run of sum_run columns at a time.
    for (index_t b0 = 0; b0 < nj; b0 += sum_run) {
        const index_t b1 = std::min(nj, b0 + sum_run);
        const index_t rows = rows_before(diagonal, ni, b1 - 1);
        for (index_t t = 0; t < tile_edge * d; ++t) racc[t] = 0.0;
        for (index_t b = b0; b < b1; ++b) {
            const double* __restrict kb = wt + b * ldwt;
            const index_t rows_b = rows_before(diagonal, ni, b);
            for (index_t k = 0; k < d; ++k) {
                const double xb = X[j0 + b + k * n];
                double* __restrict acc = racc + k * tile_edge;
                for (index_t a = 0; a < rows_b; ++a) acc[a] += kb[a] * xb;
            }
        }
        for (index_t k = 0; k < d; ++k)
            accumulate(s.B + k * n + i0, s.B_lo + k * n + i0, racc + k * tile_edge, rows);
    }
    // Columns: cacc(b, k) = sum over a of K(a, b) X(i0+a, k), in ascending a,
    // one run of sum_run rows at a time; likewise the column totals.
    for (index_t a0 = 0; a0 < ni; a0 += sum_run) {
        const index_t a1 = std::min(ni, a0 + sum_run);
        const index_t first = first_column(diagonal, a0);
        for (index_t t = 0; t < tile_edge * d; ++t) cacc[t] = 0.0;
        for (index_t t = 0; t < tile_edge; ++t) ctot[t] = 0.0;
        for (index_t a = a0; a < a1; ++a) {
            const index_t b0 = first_column(diagonal, a);
            const double* __restrict ka = w + a * ldw;
            for (index_t k = 0; k < d; ++k) {
                const double xa = X[i0 + a + k * n];
                double* __restrict acc = cacc + k * tile_edge;
                for (index_t b = b0; b < nj; ++b) acc[b] += ka[b] * xa;
            }
            for (index_t b = b0; b < nj; ++b) ctot[b] += ka[b];
        }
        if (first >= nj) continue;
        for (index_t k = 0; k < d; ++k)
            accumulate(s.B + k * n + j0 + first, s.B_lo + k * n + j0 + first,
                       cacc + k * tile_edge + first, nj - first);
        accumulate(s.total + j0 + first, s.total_lo + j0 + first, ctot + first, nj - first);
    }
}

// Row totals of a tile, sum over b of K(i0+a, j0+b) in ascending b, added to
// the totals of rows i0+a.  Two readings of the same sums, one per layout: for a
// symmetric matrix both give the same doubles.
//
// From a column-major copy (the on-the-fly kernel): the lanes run over rows.
inline void add_row_totals_by_columns(index_t i0, index_t ni, index_t j0, index_t nj,
                                      const double* wt, index_t ldwt, double* rows_scratch,
                                      const pair_sums& s)
{
    const bool diagonal = (i0 == j0);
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
inline void add_row_totals_by_rows(index_t i0, index_t ni, index_t j0, index_t nj,
                                   const double* w, index_t ldw, double* rows_scratch,
                                   const pair_sums& s)
{
    const bool diagonal = (i0 == j0);
    for (index_t a = 0; a < ni; ++a) {
        const double* __restrict ka = w + a * ldw;
        double rt = 0.0;
        for (index_t b = first_column(diagonal, a); b < nj; ++b) rt += ka[b];
        rows_scratch[a] = rt;
    }
    accumulate(s.total + i0, s.total_lo + i0, rows_scratch, ni);
}

}  // namespace quorvale

#endif
