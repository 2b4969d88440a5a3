// The points as the numerical code sees them.
#ifndef QUORVALE_POINTS_H
#define QUORVALE_POINTS_H

#include <cstddef>

namespace quorvale {

using index_t = std::ptrdiff_t;

// Read-only view of the points: X(i, k) = x[i + k*n], values y[i].
struct point_cloud {
    const double* x;
    const double* y;
    index_t n;
    index_t d;
};

}  // namespace quorvale

#endif
