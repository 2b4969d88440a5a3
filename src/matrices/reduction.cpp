#include "float_mode.h"

#include "reduction.h"
#include "reduction_stage.h"

namespace quorvale {
namespace {

// Points summed one after another inside a block before the block's sum joins
// the total: short partial sums keep the rounding error of n-term sums small.
constexpr index_t sum_block = 256;

// sum over l of u[l] * v[l], block by block.
double blocked_dot(const double* __restrict u, const double* __restrict v, index_t n)
{
    double total = 0.0;
    for (index_t l0 = 0; l0 < n; l0 += sum_block) {
        const index_t l1 = std::min(n, l0 + sum_block);
        double part = 0.0;
        for (index_t l = l0; l < l1; ++l) part += u[l] * v[l];
        total += part;
    }
    return total;
}

double blocked_sum(const double* __restrict u, index_t n)
{
    double total = 0.0;
    for (index_t l0 = 0; l0 < n; l0 += sum_block) {
        const index_t l1 = std::min(n, l0 + sum_block);
        double part = 0.0;
        for (index_t l = l0; l < l1; ++l) part += u[l];
        total += part;
    }
    return total;
}

// Copies the upper block A(i0+a, j0+b), j > i, into the row-major tile.
void copy_upper_tile(const double* A, index_t n, index_t i0, index_t ni, index_t j0,
                     index_t nj, double* __restrict tile)
{
    const bool diagonal = (i0 == j0);
    for (index_t b = 0; b < nj; ++b) {
        const double* col = A + (j0 + b) * n + i0;
        const index_t rows = rows_before(diagonal, ni, b);
        for (index_t a = 0; a < rows; ++a) tile[a * tile_edge + b] = col[a];
    }
}

}  // namespace

index_t reduction_scratch_size(index_t n, index_t d)
{
    return n * d + 2 * n + pair_tile_scratch(d) + 2 * tile_edge * tile_edge + tile_edge;
}

reduction_workspace start_reduction(double* scratch, index_t n, index_t d)
{
    reduction_workspace w;
    double* p = scratch;
    w.sums.B = p;            p += n * d;
    w.sums.total = p;        p += n;
    w.weight = p;            p += n;
    w.sums.rows_acc = p;     p += tile_edge * d;
    w.sums.cols_acc = p;     p += tile_edge * d;
    w.sums.cols_total = p;   p += tile_edge;
    w.tile = p;              p += tile_edge * tile_edge;
    w.tile_t = p;            p += tile_edge * tile_edge;
    w.rows_total = p;
    for (index_t t = 0; t < n * d; ++t) w.sums.B[t] = 0.0;
    for (index_t t = 0; t < n; ++t) w.sums.total[t] = 0.0;
    return w;
}

void finish_reduction(const double* X, index_t n, index_t d, double theta, double s,
                      bool shift, const reduction_workspace& w, double* M)
{
    const double alpha = theta * theta + (theta + 1.0) * (theta + 1.0);
    const double beta = 2.0 * theta * (theta + 1.0);
    const double n2 = static_cast<double>(n * n);
    const double normaliser = n2 / s;

    // sum(K): the diagonal plus the off-diagonal column totals.
    const double kernel_total = blocked_sum(w.weight, n) + blocked_sum(w.sums.total, n);

    // Per-point weights g_l = K(l, l) (alpha - beta) - c'_l beta, alpha - beta = 1.
    double* __restrict g = w.weight;
    const double* __restrict c = w.sums.total;
    for (index_t l = 0; l < n; ++l) g[l] = g[l] - c[l] * beta;

    // Rows of alpha B + diag(g) X, in place of B.
    for (index_t k = 0; k < d; ++k) {
        double* __restrict Bk = w.sums.B + k * n;
        const double* __restrict Xk = X + k * n;
        for (index_t l = 0; l < n; ++l) Bk[l] = alpha * Bk[l] + g[l] * Xk[l];
    }

    // M = X' (alpha B + diag(g) X) / normaliser, one triangle then its mirror.
    for (index_t k = 0; k < d; ++k) {
        for (index_t j = 0; j <= k; ++j) {
            const double v = blocked_dot(X + j * n, w.sums.B + k * n, n) / normaliser;
            M[j + k * d] = v;
            M[k + j * d] = v;
        }
    }
    if (shift) {
        const double t = ((kernel_total * s) * theta) / n2;
        for (index_t j = 0; j < d; ++j) M[j + j * d] += t;
    }
}

void reduce_stored(const double* X, const double* A, index_t n, index_t d, double theta,
                   double s, bool shift, double* scratch, double* M)
{
    if (d == 0) return;
    const reduction_workspace w = start_reduction(scratch, n, d);
    for_each_upper_tile(n, [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        copy_upper_tile(A, n, i0, ni, j0, nj, w.tile);
        pair_tile(X, n, d, i0, ni, j0, nj, w.tile, tile_edge, A + i0 + j0 * n, n, w.sums);
        // Row i's share of column i's total lies below the diagonal.
        add_row_totals_by_rows(i0, ni, j0, nj, A + j0 + i0 * n, n, w.sums.total);
    });
    for (index_t l = 0; l < n; ++l) w.weight[l] = A[l + l * n];
    finish_reduction(X, n, d, theta, s, shift, w, M);
}

}  // namespace quorvale
