#include "float_mode.h"

#include <cmath>

#include "block_copy.h"
#include "reduction.h"
#include "pair_tile.h"
#include "reduction_finish.h"
#include "reduction_workspace.h"
#include "row_totals.h"

QUORVALE_BEGIN_ISA
namespace {

// Copies the upper block A(i0+a, j0+b) into the row-major tile (on a
// diagonal tile the entries j <= i come along unused).
void copy_upper_tile(const double* A, index_t n, index_t i0, index_t ni, index_t j0,
                     index_t nj, double* tile)
{
    transpose_block(A + i0 + j0 * n, n, ni, nj, tile, tile_edge);
}

// Asks for the blocks of A that the tile at (i0, j0) reads, the upper one and
// its mirror: 2 x 64 column runs 16 KiB apart and more (at n = 2000) are too
// many streams for the hardware prefetchers to follow.
void prefetch_tile(const double* A, index_t n, index_t i0, index_t ni, index_t j0, index_t nj)
{
    constexpr index_t line = 8;  // doubles per 64-byte cache line
    for (index_t b = 0; b < nj; ++b)
        for (index_t a = 0; a < ni; a += line) __builtin_prefetch(A + i0 + a + (j0 + b) * n);
    for (index_t a = 0; a < ni; ++a)
        for (index_t b = 0; b < nj; b += line) __builtin_prefetch(A + j0 + b + (i0 + a) * n);
}

// The tile's share of the skew: skew_l += A(l, m) - A(m, l) over its pairs
// l < m, upper[a*ldu + b] = A(i0+a, j0+b), lower[a*ldl + b] = A(j0+b, i0+a).
// Compensated, every difference and every sum is carried as hi + lo.
template <summation sums>
void add_skew(const tile_span& span, const double* upper, index_t ldu, const double* lower,
              index_t ldl, double* skew, double* skew_lo)
{
    constexpr bool compensated = sums == summation::compensated;
    const index_t i0 = span.i0, ni = span.ni, nj = span.nj;
    const bool diagonal = (i0 == span.j0);
    for (index_t a = 0; a < ni; ++a) {
        const double* __restrict u = upper + a * ldu;
        const double* __restrict v = lower + a * ldl;
        double hi = 0.0, lo = 0.0;
        for (index_t b = first_column(diagonal, a); b < nj; ++b) {
            if constexpr (compensated) {
                const dd t = two_sum(u[b], -v[b]);
                const dd s = two_sum(hi, t.hi);
                hi = s.hi;
                lo += s.lo + t.lo;
            } else {
                hi += u[b] - v[b];
            }
        }
        const dd t = two_sum(skew[i0 + a], hi);
        skew[i0 + a] = t.hi;
        skew_lo[i0 + a] += t.lo + lo;
    }
}

}  // namespace

void reduction(const reduction_form& f, const double* X, const double* A, double* scratch,
               interrupt_check check, double* M)
{
    const index_t n = f.n, d = f.d;
    const reduction_workspace w = start_reduction(scratch, X, n, d);
    work_meter meter(check);
    // Where the columns of A put their rows into a few cache sets, the sums
    // into rows i read the tile's columns from a copy.
    const bool copy_columns_first = columns_share_cache_sets(n);
    for_each_upper_tile(n, [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        // The next tile of the row block, or the first of the next one.
        if (j0 + nj < n)
            prefetch_tile(A, n, i0, ni, j0 + nj, std::min(tile_edge, n - j0 - nj));
        else if (i0 + ni < n)
            prefetch_tile(A, n, i0 + ni, std::min(tile_edge, n - i0 - ni), i0 + ni,
                          std::min(tile_edge, n - i0 - ni));
        copy_upper_tile(A, n, i0, ni, j0, nj, w.tile);
        const double* columns = A + i0 + j0 * n;
        index_t ld_columns = n;
        if (copy_columns_first) {
            copy_columns(columns, n, ni, nj, w.tile_t, tile_edge);
            columns = w.tile_t;
            ld_columns = tile_edge;
        }
        const tile_span span{i0, ni, j0, nj};
        pair_tile(w.points, n, d, span, tile_values{w.tile, tile_edge, columns, ld_columns},
                  w.sums);
        // Row i's share of column i's total lies below the diagonal: once the
        // row block's last tile is done, down its columns of A in one sweep.
        if (j0 + nj == n) add_row_totals_of_block(i0, ni, n, A + i0 * n, n, w.rows_total, w.sums);
        if (w.is_centred) {
            const double* lower = A + j0 + i0 * n;
            if (w.sums.compensated)
                add_skew<summation::compensated>(span, w.tile, tile_edge, lower, n, w.skew, w.skew_lo);
            else
                add_skew<summation::plain>(span, w.tile, tile_edge, lower, n, w.skew, w.skew_lo);
        }
        meter.add(ni * nj * (2 * d + 2));
    });
    for (index_t l = 0; l < n; ++l) w.weight[l] = A[l + l * n];
    finish_reduction(f, w, meter, M);
}

QUORVALE_END_ISA
