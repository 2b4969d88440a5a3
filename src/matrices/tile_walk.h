// Walk over the strict upper triangle of an n x n matrix in square tiles.
#ifndef QUORVALE_TILE_WALK_H
#define QUORVALE_TILE_WALK_H

#include <algorithm>

#include "isa.h"
#include "points.h"

QUORVALE_BEGIN_ISA

// Calls visit(i0, ni, j0, nj) for the tiles {i0 .. i0+ni-1} x {j0 .. j0+nj-1}
// that cover the pairs i < j, row block by row block, with j0 >= i0.  On a
// diagonal tile (j0 == i0) only the pairs with j > i belong to the triangle.
template <class Visit>
void for_each_upper_tile(index_t n, Visit&& visit)
{
    for (index_t i0 = 0; i0 < n; i0 += tile_edge) {
        const index_t ni = std::min(tile_edge, n - i0);
        for (index_t j0 = i0; j0 < n; j0 += tile_edge)
            visit(i0, ni, j0, std::min(tile_edge, n - j0));
    }
}

QUORVALE_END_ISA

#endif
