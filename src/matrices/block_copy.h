// Copies of a block of a matrix between layouts: the tiles of a stored
// kernel matrix into row-major scratch, the column-major copy of a tile, and
// the rows of a tile side packed side by side (pair_tile.h).
#ifndef QUORVALE_BLOCK_COPY_H
#define QUORVALE_BLOCK_COPY_H

#include <cstring>

#include "isa.h"
#include "points.h"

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

QUORVALE_END_ISA

#endif
