// The points as the numerical code sees them.
#ifndef QUORVALE_POINTS_H
#define QUORVALE_POINTS_H

#include <cstddef>

namespace quorvale {

using index_t = std::ptrdiff_t;

// Edge of the square tiles in which the pairs of points are visited.  A tile
// of kernel values (64 x 64 doubles, 32 KiB) and the matching rows of X stay
// in the first two cache levels, and a row of a tile is long enough for the
// vector loops to run at full speed.
constexpr index_t tile_edge = 64;

// Coordinates a tile of the pair phase works through at a time (pair_tile.h):
// their rows of B, its low parts and X for one side of a tile (12 KiB) stay
// in the first-level cache with the kernel values of a run (8 KiB) while the
// tile's runs go by; the rows of all d coordinates (0.5 MiB a side at
// d = 500) would not stay even in the second-level cache.  packed_rows_size
// doubles hold them packed, where their columns would crowd a few cache sets.
constexpr index_t coordinate_block = 8;
constexpr index_t packed_rows_size = 3 * tile_edge * coordinate_block;

// Read-only view of the points: X(i, k) = x[i + k*n], values y[i].
struct point_cloud {
    const double* x;
    const double* y;
    index_t n;
    index_t d;
};

}  // namespace quorvale

#endif
