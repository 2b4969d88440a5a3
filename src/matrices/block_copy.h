// Copies of a block of a matrix between layouts: the tiles of a stored
// kernel matrix into row-major scratch, the column-major copy of a tile, the
// rows of a tile side packed side by side (pair_tile.h), and the mirror of
// eight rows of kernel values streamed from registers (kernel_matrix.cpp).
#ifndef QUORVALE_BLOCK_COPY_H
#define QUORVALE_BLOCK_COPY_H

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "isa.h"
#include "lanes.h"
#include "points.h"

// GCC 12 and clang have the lane shuffles of vector types; with older
// compilers the mirror's lanes are gathered one double at a time.
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define QUORVALE_HAVE_SHUFFLEVECTOR 1
#endif
#endif

QUORVALE_BEGIN_ISA

// out[i*ldo + j] = in[j*ldi + i] for i < rows, j < cols: a block of a matrix
// copied to the transposed layout, two by two entries in 16-byte vectors.
inline void transpose_block(const double* in, index_t ldi, index_t rows, index_t cols,
                            double* out, index_t ldo)
{
    typedef double pair __attribute__((vector_size(16)));
    index_t i = 0;
    for (; i + 1 < rows; i += 2) {
        index_t j = 0;
        for (; j + 1 < cols; j += 2) {
            pair p, q;
            std::memcpy(&p, in + j * ldi + i, sizeof p);
            std::memcpy(&q, in + (j + 1) * ldi + i, sizeof q);
            const pair r0 = {p[0], q[0]}, r1 = {p[1], q[1]};
            std::memcpy(out + i * ldo + j, &r0, sizeof r0);
            std::memcpy(out + (i + 1) * ldo + j, &r1, sizeof r1);
        }
        for (; j < cols; ++j) {
            out[i * ldo + j] = in[j * ldi + i];
            out[(i + 1) * ldo + j] = in[j * ldi + i + 1];
        }
    }
    for (; i < rows; ++i)
        for (index_t j = 0; j < cols; ++j) out[i * ldo + j] = in[j * ldi + i];
}

// out[a + c*ldo] = in[a + c*ldi], a < rows, c < cols: a block of a matrix
// copied to another leading dimension.
inline void copy_columns(const double* __restrict in, index_t ldi, index_t rows, index_t cols,
                         double* __restrict out, index_t ldo)
{
    for (index_t c = 0; c < cols; ++c)
        for (index_t a = 0; a < rows; ++a) out[a + c * ldo] = in[a + c * ldi];
}

#if defined(__x86_64__)
// Eight rows of a block in registers, v[r] = (M(r, t), .., M(r, t + W - 1))
// with W = lane_width, stored transposed: out[c*ldo + r] = M(r, t + c) for
// r < 8, c < W, each column's eight entries (out + c*ldo at the start of a
// cache line) as one whole line in two non-temporal stores (four in the
// baseline build).  Moves only, so every double stays what it was.
constexpr index_t mirror_rows = 8;

__attribute__((always_inline)) inline void stream_line_part(double* out, lanes v)
{
#if defined(QUORVALE_WIDE_LANES)
    _mm256_stream_pd(out, v);
#else
    _mm_stream_pd(out, v);
#endif
}

__attribute__((always_inline)) inline void stream_transposed_rows(const lanes (&v)[mirror_rows],
                                                                   double* out, index_t ldo)
{
#if defined(QUORVALE_HAVE_SHUFFLEVECTOR) && defined(QUORVALE_WIDE_LANES)
#pragma GCC unroll 2
    for (int h = 0; h < mirror_rows; h += 4) {
        const lanes t0 = __builtin_shufflevector(v[h], v[h + 1], 0, 4, 2, 6);
        const lanes t1 = __builtin_shufflevector(v[h], v[h + 1], 1, 5, 3, 7);
        const lanes t2 = __builtin_shufflevector(v[h + 2], v[h + 3], 0, 4, 2, 6);
        const lanes t3 = __builtin_shufflevector(v[h + 2], v[h + 3], 1, 5, 3, 7);
        stream_line_part(out + h, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
        stream_line_part(out + ldo + h, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
        stream_line_part(out + 2 * ldo + h, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
        stream_line_part(out + 3 * ldo + h, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
    }
#elif defined(QUORVALE_HAVE_SHUFFLEVECTOR)
#pragma GCC unroll 4
    for (int h = 0; h < mirror_rows; h += 2) {
        stream_line_part(out + h, __builtin_shufflevector(v[h], v[h + 1], 0, 2));
        stream_line_part(out + ldo + h, __builtin_shufflevector(v[h], v[h + 1], 1, 3));
    }
#else
    for (int c = 0; c < lane_width; ++c)
        for (int h = 0; h < mirror_rows; h += lane_width) {
            lanes part;
            for (int l = 0; l < lane_width; ++l) part[l] = v[h + l][c];
            stream_line_part(out + c * ldo + h, part);
        }
#endif
}
#endif

QUORVALE_END_ISA

#endif
