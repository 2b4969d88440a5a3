// Which exp the kernel values of a call take: the C library's, called value
// by value, or the lanes exp of exp_lanes.h in the variant that gives the
// C library's doubles.  The guard (exp_guard.cpp) decides at the start of
// every call of a kernel matrix or a composite, since the library keeps no
// state; the baseline build always calls the library.
#ifndef QUORVALE_EXP_GUARD_H
#define QUORVALE_EXP_GUARD_H

#include <cmath>

#include "exp_lanes.h"
#include "isa.h"
#include "points.h"

namespace quorvale {

enum class exp_path { library, lanes_fused, lanes_unfused };

}  // namespace quorvale

QUORVALE_BEGIN_ISA

#if defined(QUORVALE_LANES_EXP)
// The lanes exp when the C library's exp is glibc's (2.29 or later) and
// gives, on a fixed list of arguments, the same doubles as one of its
// variants; the library's exp otherwise.
exp_path guarded_exp_path();
#else
inline exp_path guarded_exp_path() { return exp_path::library; }
#endif

// r[t] = exp(r[t]) for t < n, by the path the guard chose.
inline void exp_in_place(exp_path path, double* __restrict r, index_t n)
{
#if defined(QUORVALE_LANES_EXP)
    if (path == exp_path::lanes_fused) return exp_lanes_fused(r, n);
    if (path == exp_path::lanes_unfused) return exp_lanes_unfused(r, n);
#else
    (void) path;
#endif
    for (index_t t = 0; t < n; ++t) r[t] = std::exp(r[t]);
}

QUORVALE_END_ISA

#endif
