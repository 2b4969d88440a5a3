// Walk over the strict upper triangle of an n x n matrix in square tiles.
#ifndef QUORVALE_TILE_WALK_H
#define QUORVALE_TILE_WALK_H

#include <algorithm>
#include <cstddef>

namespace quorvale {

using index_t = std::ptrdiff_t;

// Edge of the square tiles.  A tile of kernel values (64 x 64 doubles, 32 KiB)
// and the matching rows of X stay in the first two cache levels, and a row of
// a tile is long enough for the vector loops to run at full speed.
constexpr index_t tile_edge = 64;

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

}  // namespace quorvale

#endif
