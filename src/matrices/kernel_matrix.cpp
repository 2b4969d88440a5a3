#include "float_mode.h"

#include <algorithm>
#include <cstdint>

#include "block_copy.h"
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

#if defined(__x86_64__)
// Rows i .. i+7 of pairs against the same points j0 .. j0+count-1, as
// kernel_rows_2_mirrored() does for two, but the mirror A(i .. i+7, j) of
// each point j, one whole cache line (stream_from() below), goes straight to
// memory from registers (non-temporal stores): the matrix is beyond the
// caches then, and the lines need not be read in first, which halves the
// memory traffic of the mirror.  (Stored as usual, eight rows at a time are
// no faster than two.)  The values are moved, never recomputed: the same
// doubles.
template <class Kernel>
void kernel_rows_8_streamed(const point_cloud& p, const Kernel& kernel, double* A, index_t n,
                            index_t i, index_t j0, index_t count)
{
    double* row[mirror_rows];
    for (index_t r = 0; r < mirror_rows; ++r) row[r] = A + (i + r) * n + j0;
    for (index_t r = 0; r < mirror_rows; r += 2)
        exponents_2(p, kernel, i + r, j0, count, row[r], row[r + 1]);
    for (index_t r = 0; r < mirror_rows; ++r) exp_in_place(kernel.exp, row[r], count);
    const double* __restrict yj = p.y + j0;
    double* __restrict dst = A + j0 * n + i;
    index_t t = 0;
    for (; t + lane_width <= count; t += lane_width) {
        const lanes y = load_lanes(yj + t);
        lanes v[mirror_rows];
#pragma GCC unroll 8
        for (index_t r = 0; r < mirror_rows; ++r) {
            v[r] = kernel.value(load_lanes(row[r] + t), p.y[i + r], y);
            store_lanes(row[r] + t, v[r]);
        }
        stream_transposed_rows(v, dst + t * n, n);
    }
    for (; t < count; ++t)
        for (index_t r = 0; r < mirror_rows; ++r) {
            const double v = kernel.value(row[r][t], p.y[i + r], yj[t]);
            row[r][t] = v;
            dst[t * n + r] = v;
        }
}
#endif

// Rows i_from .. i_to-1 against j0 .. j0+nj-1 off the diagonal, two at a time
// and a last one alone; returns i_to.
template <class Kernel>
index_t rows_2_mirrored(const point_cloud& p, const Kernel& kernel, double* A, index_t n,
                        index_t i_from, index_t i_to, index_t j0, index_t nj, work_meter& meter,
                        index_t row_units)
{
    index_t i = i_from;
    for (; i + 1 < i_to; i += 2) {
        meter.add(2 * row_units);
        kernel_rows_2_mirrored(p, kernel, A, n, i, j0, nj);
    }
    if (i < i_to) {
        meter.add(row_units);
        kernel_row(p, kernel, i, j0, nj, A + i * n + j0);
        mirror_row(A, n, i, j0, nj);
    }
    return i_to;
}

#if defined(__x86_64__)
// Where the mirror is streamed (kernel_rows_8_streamed): the rows from i0 on
// to skip so that the mirror A(i, j) of each later group of eight rows is one
// whole cache line in every column j; -1 where the mirror is stored as usual:
// a matrix that the caches may hold (8 MiB and less), whose lines are better
// left there for the caller, or columns that do not all start at the same
// place in a line (n not a multiple of eight).
constexpr index_t streamed_size = index_t(1) << 20;  // doubles
inline index_t stream_from(const double* A, index_t n, index_t i0, index_t j0)
{
    if (n * n <= streamed_size || n % 8 != 0) return -1;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(A + j0 * n + i0);
    if (at % sizeof(double) != 0) return -1;
    return static_cast<index_t>(((64 - at % 64) % 64) / sizeof(double));
}
#endif

template <class Kernel>
void kernel_matrix(const point_cloud& p, const Kernel& kernel, interrupt_check check, double* A)
{
    const index_t n = p.n;
    work_meter meter(check);
    for (index_t i = 0; i < n; ++i) A[i + i * n] = kernel.diagonal(p, i);
    // Each row of pairs (point i against points j0 ..) is computed into the
    // lower triangle, where it is a contiguous run of column i.
    // Rows go in pairs (eight at a time where the mirror is streamed); on a
    // diagonal tile the pair (i, i + 1) goes first, and then both rows share
    // the points from i + 2 on.
    const auto visit = [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        // With many coordinates a tile takes long: the meter counts rows.
        const index_t row_units = nj * (p.d + exp_units);
        if (j0 != i0) {
            index_t i = i0;
#if defined(__x86_64__)
            const index_t head = stream_from(A, n, i0, j0);
            if (head >= 0) {
                i = rows_2_mirrored(p, kernel, A, n, i0, i0 + std::min(head, ni), j0, nj, meter,
                                    row_units);
                for (; i + mirror_rows <= i0 + ni; i += mirror_rows) {
                    meter.add(mirror_rows * row_units);
                    kernel_rows_8_streamed(p, kernel, A, n, i, j0, nj);
                }
            }
#endif
            rows_2_mirrored(p, kernel, A, n, i, i0 + ni, j0, nj, meter, row_units);
            return;
        }
        for (index_t i = i0; i + 1 < i0 + ni; i += 2) {
            meter.add(2 * row_units);
            kernel_row(p, kernel, i, i + 1, 1, A + i * n + i + 1);
            mirror_row(A, n, i, i + 1, 1);
            if (i + 2 < i0 + ni) kernel_rows_2_mirrored(p, kernel, A, n, i, i + 2, i0 + ni - i - 2);
        }
    };
    for_each_upper_tile(n, kernel_rows, kernel_cols, visit);
#if defined(__x86_64__)
    _mm_sfence();  // the streamed lines reach memory before the caller reads A
#endif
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
