#include "float_mode.h"

#include "kernel_matrix.h"

namespace quorvale {
namespace {

// Copies the lower half of a tile to its upper mirror: A(i, j) = A(j, i) for
// i in the tile's rows and j in its columns, j > i.  Each column j of the
// tile is written as one contiguous run of A, and the source block, written
// just before, is still in cache.
void mirror_tile(double* A, index_t n, index_t i0, index_t ni, index_t j0, index_t nj)
{
    for (index_t b = 0; b < nj; ++b) {
        const index_t j = j0 + b;
        const index_t rows = std::min(ni, j - i0);  // rows i < j
        double* __restrict dst = A + j * n + i0;
        const double* src = A + i0 * n + j;
        for (index_t a = 0; a < rows; ++a) dst[a] = src[a * n];
    }
}

template <class Kernel>
void kernel_matrix(const point_cloud& p, const Kernel& kernel, double* A)
{
    const index_t n = p.n;
    for (index_t i = 0; i < n; ++i) A[i + i * n] = kernel.diagonal(p, i);
    // Each tile is computed into the lower triangle, where a row of pairs
    // (point i against points j0 ..) is a contiguous run of column i.
    for_each_upper_tile(n, [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        kernel_tile(p, kernel, i0, ni, j0, nj, A + i0 * n + j0, n);
        mirror_tile(A, n, i0, ni, j0, nj);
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

}  // namespace quorvale
