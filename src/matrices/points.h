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

// Read-only view of the points: X(i, k) = x[i + k*n], values y[i].
struct point_cloud {
    const double* x;
    const double* y;
    index_t n;
    index_t d;
};

}  // namespace quorvale

#endif
