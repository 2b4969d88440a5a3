#include "float_mode.h"

#include "kernel_matrix.h"
#include "kernel_tile.h"

QUORVALE_BEGIN_ISA
namespace {

// Copies the row segment A(j, i), j = j0 .., just computed into column i,
// to its mirror A(i, j).  The rows of a tile are done one after another, so
// each cache line of the mirror block is filled by consecutive rows while it
// is still in the first-level cache.
void mirror_row(double* A, index_t n, index_t i, index_t j0, index_t count)
{
    const double* __restrict src = A + i * n + j0;
    double* __restrict dst = A + j0 * n + i;
    for (index_t t = 0; t < count; ++t) dst[t * n] = src[t];
}

// The same for the rows i and i + 1 over the same points j: the two entries
// A(i, j), A(i + 1, j) are neighbours, written together.
void mirror_rows_2(double* A, index_t n, index_t i, index_t j0, index_t count)
{
    const double* __restrict src0 = A + i * n + j0;
    const double* __restrict src1 = src0 + n;
    double* __restrict dst = A + j0 * n + i;
    for (index_t t = 0; t < count; ++t) {
        dst[t * n] = src0[t];
        dst[t * n + 1] = src1[t];
    }
}

template <class Kernel>
void kernel_matrix(const point_cloud& p, const Kernel& kernel, double* A)
{
    const index_t n = p.n;
    for (index_t i = 0; i < n; ++i) A[i + i * n] = kernel.diagonal(p, i);
    // Each row of pairs (point i against points j0 ..) is computed into the
    // lower triangle, where it is a contiguous run of column i.
    for_each_upper_tile(n, [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        index_t i = i0;
        if (j0 > i0)
            for (; i + 1 < i0 + ni; i += 2) {
                kernel_rows_2(p, kernel, i, j0, nj, A + i * n + j0, A + (i + 1) * n + j0);
                mirror_rows_2(A, n, i, j0, nj);
            }
        for (; i < i0 + ni; ++i) {
            const index_t first = std::max(j0, i + 1);
            const index_t count = j0 + nj - first;
            if (count <= 0) continue;
            kernel_row(p, kernel, i, first, count, A + i * n + first);
            mirror_row(A, n, i, first, count);
        }
    });
}

}  // namespace

void kernel_matrix_fm(const point_cloud& p, double theta, double* A)
{
    kernel_matrix(p, weighted_by_values(theta), A);
}

void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y, double* A)
{
    kernel_matrix(p, values_as_coordinate(theta, theta_y), A);
}

QUORVALE_END_ISA
