#include "float_mode.h"

#include "kernel_matrix.h"
#include "kernel_tile.h"
#include "work_meter.h"

QUORVALE_BEGIN_ISA
namespace {

// The kernel matrix is walked in tiles larger than the reductions' ones: long
// rows of pairs keep the vector loops busy, and the mirror writes of a tile
// (one cache line per column and 8 rows) still fit the second-level cache.
constexpr index_t kernel_rows = 256;
constexpr index_t kernel_cols = 256;

// Copies the row segment A(j, i), j = j0 .., just computed into column i,
// to its mirror A(i, j).  The rows of a tile are done one after another, so
// each cache line of the mirror block is filled by consecutive rows while it
// is still in cache.
void mirror_row(double* A, index_t n, index_t i, index_t j0, index_t count)
{
    const double* __restrict src = A + i * n + j0;
    double* __restrict dst = A + j0 * n + i;
    for (index_t t = 0; t < count; ++t) dst[t * n] = src[t];
}

// Rows i and i + 1 of pairs against the same points j0 .. j0+count-1: the
// exponents are formed in the lower triangle (columns i and i + 1), then each
// pair's kernel value is stored there and at its mirror, where A(i, j) and
// A(i + 1, j) are neighbours.
template <class Kernel>
void kernel_rows_2_mirrored(const point_cloud& p, const Kernel& kernel, double* A, index_t n,
                            index_t i, index_t j0, index_t count)
{
    double* __restrict row0 = A + i * n + j0;
    double* __restrict row1 = row0 + n;
    exponents_2(p, kernel, i, j0, count, row0, row1);
    exp_in_place(kernel.exp, row0, count);
    exp_in_place(kernel.exp, row1, count);
    const double y0 = p.y[i], y1 = p.y[i + 1];
    const double* __restrict yj = p.y + j0;
    double* __restrict dst = A + j0 * n + i;
    for (index_t t = 0; t < count; ++t) {
        const double v0 = kernel.value(row0[t], y0, yj[t]);
        const double v1 = kernel.value(row1[t], y1, yj[t]);
        row0[t] = v0;
        row1[t] = v1;
        dst[t * n] = v0;
        dst[t * n + 1] = v1;
    }
}

template <class Kernel>
void kernel_matrix(const point_cloud& p, const Kernel& kernel, interrupt_check check, double* A)
{
    const index_t n = p.n;
    work_meter meter(check);
    for (index_t i = 0; i < n; ++i) A[i + i * n] = kernel.diagonal(p, i);
    // Each row of pairs (point i against points j0 ..) is computed into the
    // lower triangle, where it is a contiguous run of column i.
    // Rows go in pairs; on a diagonal tile the pair (i, i + 1) goes first,
    // and then both rows share the points from i + 2 on.
    const auto visit = [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        const bool diagonal = (j0 == i0);
        index_t i = i0;
        // With many coordinates a tile takes long: the meter counts rows.
        const index_t row_units = nj * (p.d + exp_units);
        for (; i + 1 < i0 + ni; i += 2) {
            meter.add(2 * row_units);
            if (!diagonal) {
                kernel_rows_2_mirrored(p, kernel, A, n, i, j0, nj);
                continue;
            }
            kernel_row(p, kernel, i, i + 1, 1, A + i * n + i + 1);
            mirror_row(A, n, i, i + 1, 1);
            if (i + 2 < i0 + ni) kernel_rows_2_mirrored(p, kernel, A, n, i, i + 2, i0 + ni - i - 2);
        }
        if (i < i0 + ni && !diagonal) {  // the last row of an odd tile
            kernel_row(p, kernel, i, j0, nj, A + i * n + j0);
            mirror_row(A, n, i, j0, nj);
        }
    };
    for_each_upper_tile(n, kernel_rows, kernel_cols, visit);
}

}  // namespace

void kernel_matrix_fm(const point_cloud& p, double theta, interrupt_check check, double* A)
{
    kernel_matrix(p, fm_kernel(theta, guarded_exp_path()), check, A);
}

void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y,
                      interrupt_check check, double* A)
{
    kernel_matrix(p, fc_kernel(theta, theta_y, guarded_exp_path()), check, A);
}

QUORVALE_END_ISA
