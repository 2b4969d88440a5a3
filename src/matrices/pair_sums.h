// The accumulators of the pair phase (pair_tile.h, row_totals.h), and which
// pairs of a diagonal tile belong to the strict upper triangle.
#ifndef QUORVALE_PAIR_SUMS_H
#define QUORVALE_PAIR_SUMS_H

#include "double_double.h"
#include "isa.h"
#include "points.h"

QUORVALE_BEGIN_ISA

// Accumulators of the pair phase, all owned by the caller's scratch block.
// B and the totals are kept as hi + lo: a tile's partial sum joins them
// without rounding error, so only the sums within a tile round.  With
// compensated set (compensated_pair_sums()), the sums within a tile are
// carried as hi + lo too, and every term of a total joins it on its own.
struct pair_sums {
    double* B;          // n x d, B(l, k) = B[l + k*n]
    double* B_lo;       // n x d
    double* total;      // n, off-diagonal column totals c'_l
    double* total_lo;   // n
    double* cols_total; // tile_edge: a tile's column totals
    double* packed;     // packed_rows_size: a tile side's rows for a block of coordinates
    bool compensated;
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

// On a diagonal tile only the pairs j > i belong to the strict upper triangle.
inline index_t rows_before(bool diagonal, index_t ni, index_t b)
{
    return diagonal ? (b < ni ? b : ni) : ni;
}
inline index_t first_column(bool diagonal, index_t a) { return diagonal ? a + 1 : 0; }

QUORVALE_END_ISA

#endif
