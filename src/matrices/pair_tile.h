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
#include "lanes.h"
#include "tile_walk.h"

QUORVALE_BEGIN_ISA

// Accumulators of the pair phase, all owned by the caller's scratch block.
// B and the totals are kept as hi + lo: a tile's partial sum joins them
// without rounding error, so only the sums within a tile round.
struct pair_sums {
    double* B;          // n x d, B(l, k) = B[l + k*n]
    double* B_lo;       // n x d
    double* total;      // n, off-diagonal column totals c'_l
    double* total_lo;   // n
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

// On a diagonal tile only the pairs j > i belong to the strict upper triangle.
inline index_t rows_before(bool diagonal, index_t ni, index_t b)
{
    return diagonal ? (b < ni ? b : ni) : ni;
}
inline index_t first_column(bool diagonal, index_t a) { return diagonal ? a + 1 : 0; }

// Rows, columns or pairs handled together in registers by the tile kernel.
constexpr index_t lane_block = 8;

// sum over b in [b0, b1) of K(a, b) X(c0 + b, k) for the lane_block rows
// a0 .. and for the coordinates k = k0 .. k0+K-1 at once (they share the
// loads of K, and give the adder K * lane_block / lane_width independent
// chains), joined to B(r0 + a, k) without rounding.
// kt[b*ldkt + a] = K(a, b); x points at X(c0, k0), B and B_lo at (r0+a0, k0).
template <int K>
inline void add_block_sums(const double* __restrict kt, index_t ldkt, index_t a0,
                           index_t b0, index_t b1, const double* __restrict x, index_t n,
                           double* __restrict B, double* __restrict B_lo)
{
    constexpr int nv = lane_block / lane_width;
    lanes sums[K][nv];
    for (int c = 0; c < K; ++c)
        for (int v = 0; v < nv; ++v) sums[c][v] = splat(0.0);
    for (index_t b = b0; b < b1; ++b) {
        const double* kb = kt + b * ldkt + a0;
        lanes w[nv];
        for (int v = 0; v < nv; ++v) w[v] = load_lanes(kb + v * lane_width);
        for (int c = 0; c < K; ++c) {
            const lanes xb = splat(x[b + c * n]);
            for (int v = 0; v < nv; ++v) sums[c][v] += w[v] * xb;
        }
    }
    for (int c = 0; c < K; ++c) {
        double acc[lane_block];
        for (int v = 0; v < nv; ++v) store_lanes(acc + v * lane_width, sums[c][v]);
        double* __restrict hi = B + c * n;
        double* __restrict lo = B_lo + c * n;
        for (index_t u = 0; u < lane_block; ++u) {
            const dd t = two_sum(hi[u], acc[u]);
            hi[u] = t.hi;
            lo[u] += t.lo;
        }
    }
}

// The same for rows a0 .. a1-1, any number of them, and on a diagonal tile
// only the pairs b > a.
inline void add_edge_sums(const double* __restrict kt, index_t ldkt, index_t a0, index_t a1,
                          index_t b0, index_t b1, bool diagonal, const double* __restrict x,
                          double* __restrict B, double* __restrict B_lo)
{
    for (index_t a = a0; a < a1; ++a) {
        double acc = 0.0;
        for (index_t b = std::max(b0, diagonal ? a + 1 : b0); b < b1; ++b)
            acc += kt[b * ldkt + a] * x[b];
        const dd s = two_sum(B[a - a0], acc);
        B[a - a0] = s.hi;
        B_lo[a - a0] += s.lo;
    }
}

// One side of the pair phase: for each row a of the tile, each coordinate k
// and each run of sum_run columns, sum over the run of K(a, b) X(c0+b, k),
// in ascending b, joined to B(r0 + a, k).
inline void add_side_sums(const double* X, index_t n, index_t d, index_t r0, index_t nr,
                          index_t c0, index_t nc, bool diagonal, const double* kt,
                          index_t ldkt, double* B, double* B_lo)
{
    for (index_t b0 = 0; b0 < nc; b0 += sum_run) {
        const index_t b1 = std::min(nc, b0 + sum_run);
        // On a diagonal tile the rows from b1 - 1 on have no pair in the run.
        const index_t rows = diagonal ? std::min(nr, b1 - 1) : nr;
        const index_t blocked = diagonal ? 0 : rows - rows % lane_block;
        for (index_t k = 0; k < d; ++k) {
            const double* x = X + k * n + c0;
            double* Bk = B + k * n + r0;
            double* Bk_lo = B_lo + k * n + r0;
            const bool pair_of_k = (k + 1 < d);
            for (index_t a0 = 0; a0 < blocked; a0 += lane_block) {
                if (pair_of_k)
                    add_block_sums<2>(kt, ldkt, a0, b0, b1, x, n, Bk + a0, Bk_lo + a0);
                else
                    add_block_sums<1>(kt, ldkt, a0, b0, b1, x, n, Bk + a0, Bk_lo + a0);
            }
            add_edge_sums(kt, ldkt, blocked, rows, b0, b1, diagonal, x, Bk + blocked,
                          Bk_lo + blocked);
            if (pair_of_k) {
                add_edge_sums(kt, ldkt, blocked, rows, b0, b1, diagonal, x + n,
                              Bk + n + blocked, Bk_lo + n + blocked);
                ++k;
            }
        }
    }
}

// Tile kernel of the pair phase.
// Shape: rows i = i0 .. i0+ni-1, columns j = j0 .. j0+nj-1, j0 >= i0,
// ni, nj <= tile_edge; on a diagonal tile (j0 == i0) only the pairs j > i.
// w[a*ldw + b] and wt[b*ldwt + a] both hold K(i0+a, j0+b): the column-major
// copy serves the sums into rows i, the row-major one the sums into rows j,
// so each block of sums runs across contiguous memory in vector lanes.
// Adds to B rows i the tile's sums K X_j, to B rows j the sums K' X_i, and
// to the totals of j the tile's column totals; every sum runs over at most
// sum_run terms before it joins B without rounding.
// The row totals are the caller's (add_row_totals_*), since only they know
// which triangle of a stored matrix the column totals of rows i come from.
inline void pair_tile(const double* X, index_t n, index_t d, index_t i0, index_t ni,
                      index_t j0, index_t nj, const double* w, index_t ldw,
                      const double* wt, index_t ldwt, const pair_sums& s)
{
    const bool diagonal = (i0 == j0);
    add_side_sums(X, n, d, i0, ni, j0, nj, diagonal, wt, ldwt, s.B, s.B_lo);
    // For the columns, the roles swap: K'(b, a) = w[a*ldw + b], and on a
    // diagonal tile the pairs are a < b, i.e. the rows of K' below its
    // diagonal: handled by flipping the block.
    if (!diagonal) {
        add_side_sums(X, n, d, j0, nj, i0, ni, false, w, ldw, s.B, s.B_lo);
    } else {
        for (index_t a0 = 0; a0 < ni; a0 += sum_run) {
            const index_t a1 = std::min(ni, a0 + sum_run);
            for (index_t k = 0; k < d; ++k) {
                const double* x = X + k * n + i0;
                for (index_t b = a0 + 1; b < nj; ++b) {
                    double acc = 0.0;
                    for (index_t a = a0; a < std::min(a1, b); ++a) acc += w[a * ldw + b] * x[a];
                    const dd t = two_sum(s.B[k * n + j0 + b], acc);
                    s.B[k * n + j0 + b] = t.hi;
                    s.B_lo[k * n + j0 + b] += t.lo;
                }
            }
        }
    }
    // Column totals, in runs of sum_run rows.
    double* __restrict ctot = s.cols_total;
    for (index_t a0 = 0; a0 < ni; a0 += sum_run) {
        const index_t a1 = std::min(ni, a0 + sum_run);
        const index_t first = first_column(diagonal, a0);
        for (index_t b = 0; b < nj; ++b) ctot[b] = 0.0;
        for (index_t a = a0; a < a1; ++a) {
            const double* __restrict ka = w + a * ldw;
            for (index_t b = first_column(diagonal, a); b < nj; ++b) ctot[b] += ka[b];
        }
        if (first < nj)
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

QUORVALE_END_ISA

#endif
