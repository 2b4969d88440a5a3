// Walk over the strict upper triangle of an n x n matrix in square tiles.
#ifndef QUORVALE_TILE_WALK_H
#define QUORVALE_TILE_WALK_H

#include <algorithm>

#include "block_sizes.h"
#include "isa.h"

QUORVALE_BEGIN_ISA

// A tile's rows i0 .. i0+ni-1 and columns j0 .. j0+nj-1.
struct tile_span {
    index_t i0, ni, j0, nj;
};

// Calls visit(i0, ni, j0, nj) for the tiles {i0 .. i0+ni-1} x {j0 .. j0+nj-1}
// that cover the pairs i < j, block of `rows` rows by block: first the
// diagonal tile (j0 == i0, nj == ni), where only the pairs with j > i belong
// to the triangle, then the tiles of up to `cols` columns to its right.
template <class Visit>
void for_each_upper_tile(index_t n, index_t rows, index_t cols, Visit&& visit)
{
    for (index_t i0 = 0; i0 < n; i0 += rows) {
        const index_t ni = std::min(rows, n - i0);
        visit(i0, ni, i0, ni);
        for (index_t j0 = i0 + ni; j0 < n; j0 += cols)
            visit(i0, ni, j0, std::min(cols, n - j0));
    }
}

// Square tiles of tile_edge.
template <class Visit>
void for_each_upper_tile(index_t n, Visit&& visit)
{
    for_each_upper_tile(n, tile_edge, tile_edge, visit);
}

QUORVALE_END_ISA

#endif
