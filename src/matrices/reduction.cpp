#include "float_mode.h"

#include "reduction.h"
#include "reduction_stage.h"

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

dd sum_of(const double* hi, const double* lo, index_t n)
{
    dd total{0.0, 0.0};
    for (index_t l = 0; l < n; ++l) total = add(total, dd{hi[l], lo[l]});
    return total;
}

}  // namespace

reduction_workspace start_reduction(double* scratch, index_t n, index_t d)
{
    reduction_workspace w;
    double* p = scratch;
    w.sums.B = p;            p += n * d;
    w.sums.B_lo = p;         p += n * d;
    w.sums.total = p;        p += n;
    w.sums.total_lo = p;     p += n;
    w.weight = p;            p += n;
    w.sums.cols_total = p;   p += tile_edge;
    w.tile = p;              p += tile_edge * tile_edge;
    w.tile_t = p;            p += tile_edge * tile_edge;
    w.sums.packed = p;       p += packed_rows_size;
    w.rows_total = p;
    w.sums.compensated = compensated_pair_sums(n);
    for (index_t t = 0; t < 2 * n * d + 2 * n; ++t) scratch[t] = 0.0;
    // The tiles are copied whole, unused entries of diagonal tiles included.
    for (index_t t = 0; t < 2 * tile_edge * tile_edge; ++t) w.tile[t] = 0.0;
    return w;
}

// From here on the work is O(n d^2), and it runs in double-double so that
// the only roundings left are those of the pair sums within a tile.
void finish_reduction(const double* X, index_t n, index_t d, double theta, double s,
                      bool shift, const reduction_workspace& w, work_meter& meter, double* M)
{
    // beta = 2 theta (theta + 1) and alpha = beta + 1 as hi + lo: in double,
    // theta + 1 and the products would round, and M with them.
    const dd beta = mul(two_sum(theta, 1.0), 2.0 * theta);
    const dd minus_beta{-beta.hi, -beta.lo};
    const dd alpha = add(beta, dd{1.0, 0.0});
    const double n2 = static_cast<double>(n * n);
    const pair_sums& p = w.sums;

    // sum(K): the diagonal plus the off-diagonal column totals.
    dd kernel_total = sum_of(p.total, p.total_lo, n);
    for (index_t l = 0; l < n; ++l) kernel_total = add(kernel_total, dd{w.weight[l], 0.0});

    // Per-point weights g_l = K(l, l) (alpha - beta) - c'_l beta, alpha - beta = 1,
    // stored as hi in weight, lo in total_lo (the totals are not needed again).
    for (index_t l = 0; l < n; ++l) {
        const dd g = add(dd{w.weight[l], 0.0}, mul(dd{p.total[l], p.total_lo[l]}, minus_beta));
        w.weight[l] = g.hi;
        p.total_lo[l] = g.lo;
    }

    // Rows of C = alpha B + diag(g) X, in place of B.
    for (index_t k = 0; k < d; ++k) {
        double* Bk = p.B + k * n;
        double* Bk_lo = p.B_lo + k * n;
        const double* Xk = X + k * n;
        for (index_t l = 0; l < n; ++l) {
            const dd c = add(mul(dd{Bk[l], Bk_lo[l]}, alpha),
                             mul(dd{w.weight[l], p.total_lo[l]}, Xk[l]));
            Bk[l] = c.hi;
            Bk_lo[l] = c.lo;
        }
        meter.add(n * dd_units);
    }

    // M = s X' C / n^2, one triangle then its mirror; the shift is
    // s theta sum(K) / n^2 on the diagonal, added before the one rounding.
    const dd shift_dd = shift ? mul(mul(kernel_total, s), theta) : dd{0.0, 0.0};
    for (index_t k = 0; k < d; ++k) {
        for (index_t j = 0; j <= k; ++j) {
            const double* Xj = X + j * n;
            const double* Ck = p.B + k * n;
            const double* Ck_lo = p.B_lo + k * n;
            dd v{0.0, 0.0};
            for (index_t l = 0; l < n; ++l) v = add(v, mul(dd{Ck[l], Ck_lo[l]}, Xj[l]));
            const dd sv = mul(v, s);
            const double m = div((shift && j == k) ? add(sv, shift_dd) : sv, n2);
            M[j + k * d] = m;
            M[k + j * d] = m;
        }
        meter.add(n * (k + 1) * dd_units);
    }
}

void reduce_stored(const double* X, const double* A, index_t n, index_t d, double theta,
                   double s, bool shift, double* scratch, interrupt_check check, double* M)
{
    if (d == 0) return;
    const reduction_workspace w = start_reduction(scratch, n, d);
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
        pair_tile(X, n, d, i0, ni, j0, nj, w.tile, tile_edge, columns, ld_columns, w.sums);
        // Row i's share of column i's total lies below the diagonal.
        add_row_totals_by_rows(i0, ni, j0, nj, A + j0 + i0 * n, n, w.rows_total, w.sums);
        meter.add(ni * nj * (2 * d + 2));
    });
    for (index_t l = 0; l < n; ++l) w.weight[l] = A[l + l * n];
    finish_reduction(X, n, d, theta, s, shift, w, meter, M);
}

QUORVALE_END_ISA
