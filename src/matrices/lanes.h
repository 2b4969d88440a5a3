// Two-lane double vectors (SSE2 on x86-64, NEON on ARM64, plain code
// elsewhere) for the blocks of sums the tile kernels keep in registers.
// Each lane does its own IEEE operations: the results are those of the
// scalar code.
#ifndef QUORVALE_LANES_H
#define QUORVALE_LANES_H

#include <cstring>

namespace quorvale {

typedef double lanes2 __attribute__((vector_size(16)));

inline lanes2 load2(const double* p)
{
    lanes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, lanes2 v) { std::memcpy(p, &v, sizeof v); }

inline lanes2 splat2(double x) { return lanes2{x, x}; }

}  // namespace quorvale

#endif
