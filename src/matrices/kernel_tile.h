// Gaussian kernel values for a tile of pairs of points.
//
// The kernel matrix (kernel_matrix.cpp) and the composites (kernel_tile()
// below, called by composite.cpp) form every value with the same
// exponents() or exponents_2(), exp_in_place() and Kernel::value(), so a
// value a composite computes is the same double as the one stored in the
// matrix.  Every path of exp_in_place() gives the C library's exp
// (exp_guard.h).
#ifndef QUORVALE_KERNEL_TILE_H
#define QUORVALE_KERNEL_TILE_H

#include <cmath>

#include "exp_guard.h"
#include "lanes.h"
#include "points.h"
#include "tile_walk.h"

QUORVALE_BEGIN_ISA

// The two kernels.  exponent() maps the squared distance r of points i and j
// to the argument of exp, lane by lane when V is a vector (the scalars are
// broadcast, and each lane does the scalar operations); value() turns exp of
// it into the kernel value.  `exp` is how this call evaluates exp.

// The fm kernel (fm and fc: quorvale.h):
// exp((theta * -0.5) * r) * (y_j * y_i); the diagonal is y_i * y_i.
struct fm_kernel {
    double minus_half_theta;  // theta * -0.5
    exp_path exp;

    fm_kernel(double theta, exp_path exp_) : minus_half_theta(theta * -0.5), exp(exp_) {}

    double diagonal(const point_cloud& p, index_t i) const { return p.y[i] * p.y[i]; }

    template <class V>
    V exponent(V r, double, V) const { return minus_half_theta * r; }

    template <class V>
    V value(V e, double yi, V yj) const { return e * (yj * yi); }
};

// The fc kernel:
// exp((theta * r + (theta_y * dy) * dy) * -0.5), dy = y_i - y_j; diagonal 1.
struct fc_kernel {
    double theta;
    double theta_y;
    exp_path exp;

    fc_kernel(double theta_, double theta_y_, exp_path exp_)
        : theta(theta_), theta_y(theta_y_), exp(exp_)
    {
    }

    double diagonal(const point_cloud&, index_t) const { return 1.0; }

    template <class V>
    V exponent(V r, double yi, V yj) const
    {
        const V dy = yi - yj;
        return (theta * r + (theta_y * dy) * dy) * -0.5;
    }

    template <class V>
    V value(V e, double, V) const { return e; }
};

// Squared distances from point i to the points j0 .. j0+nj-1, summed over the
// coordinates in ascending order.  The vector lanes run across the pairs, so
// each pair keeps its own left-to-right sum; a block of pairs keeps its sums
// in registers over all the coordinates.  Four vectors of pairs: for two
// rows at once (exponents_2) that is eight independent chains of additions,
// enough to keep the adder busy through its latency, in either build.
constexpr index_t distance_block = 4 * lane_width;

inline void squared_distances(const point_cloud& p, index_t i, index_t j0, index_t nj,
                              double* __restrict r)
{
    index_t t0 = 0;
    for (; t0 + distance_block <= nj; t0 += distance_block) {
        constexpr int nv = distance_block / lane_width;
        lanes acc[nv];
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) acc[v] = splat(0.0);
        for (index_t k = 0; k < p.d; ++k) {
            const double* xk = p.x + k * p.n + j0 + t0;
            const lanes xi = splat(p.x[i + k * p.n]);
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                const lanes diff = xi - load_lanes(xk + v * lane_width);
                acc[v] += diff * diff;
            }
        }
        for (int v = 0; v < nv; ++v) store_lanes(r + t0 + v * lane_width, acc[v]);
    }
    for (index_t t = t0; t < nj; ++t) r[t] = 0.0;
    for (index_t k = 0; k < p.d; ++k) {
        const double* __restrict xk = p.x + k * p.n + j0;
        const double xi = p.x[i + k * p.n];
        for (index_t t = t0; t < nj; ++t) {
            const double diff = xi - xk[t];
            r[t] += diff * diff;
        }
    }
}

// r[t] = the exponent of point i against j0 + t, from the squared distance
// already in r[t].
template <class Kernel>
inline void exponents(const point_cloud& p, const Kernel& kernel, index_t i, index_t j0,
                      index_t nj, double* __restrict r)
{
    const double* __restrict yj = p.y + j0;
    const double yi = p.y[i];
    for (index_t t = 0; t < nj; ++t) r[t] = kernel.exponent(r[t], yi, yj[t]);
}

// The exponents of rows i and i + 1 against the same points j0 .. j0+nj-1,
// into r0 and r1.  Each coordinate of the points j is loaded once for both
// rows, the two rows give the adder twice as many independent sums, and a
// block's sums become exponents while still in registers.
template <class Kernel>
inline void exponents_2(const point_cloud& p, const Kernel& kernel, index_t i, index_t j0,
                        index_t nj, double* __restrict r0, double* __restrict r1)
{
    const double y0 = p.y[i], y1 = p.y[i + 1];
    const double* yj = p.y + j0;
    index_t t0 = 0;
    for (; t0 + distance_block <= nj; t0 += distance_block) {
        constexpr int nv = distance_block / lane_width;
        lanes acc0[nv], acc1[nv];
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) acc0[v] = acc1[v] = splat(0.0);
        for (index_t k = 0; k < p.d; ++k) {
            const double* xk = p.x + k * p.n + j0 + t0;
            const lanes xi0 = splat(p.x[i + k * p.n]);
            const lanes xi1 = splat(p.x[i + 1 + k * p.n]);
#pragma GCC unroll 4
            for (int v = 0; v < nv; ++v) {
                const lanes xj = load_lanes(xk + v * lane_width);
                const lanes diff0 = xi0 - xj, diff1 = xi1 - xj;
                acc0[v] += diff0 * diff0;
                acc1[v] += diff1 * diff1;
            }
        }
#pragma GCC unroll 4
        for (int v = 0; v < nv; ++v) {
            const index_t t = t0 + v * lane_width;
            const lanes y = load_lanes(yj + t);
            store_lanes(r0 + t, kernel.exponent(acc0[v], y0, y));
            store_lanes(r1 + t, kernel.exponent(acc1[v], y1, y));
        }
    }
    if (t0 < nj) {
        squared_distances(p, i, j0 + t0, nj - t0, r0 + t0);
        squared_distances(p, i + 1, j0 + t0, nj - t0, r1 + t0);
        exponents(p, kernel, i, j0 + t0, nj - t0, r0 + t0);
        exponents(p, kernel, i + 1, j0 + t0, nj - t0, r1 + t0);
    }
}

// exp of the exponents r[t] of point i against j0 + t, as kernel values.
template <class Kernel>
inline void kernel_values(const point_cloud& p, const Kernel& kernel, index_t i, index_t j0,
                          index_t nj, double* __restrict r)
{
    const double* __restrict yj = p.y + j0;
    const double yi = p.y[i];
    exp_in_place(kernel.exp, r, nj);
    for (index_t t = 0; t < nj; ++t) r[t] = kernel.value(r[t], yi, yj[t]);
}

// Kernel values K(i, j) for j = j0 .. j0+nj-1 into out[j - j0].
template <class Kernel>
inline void kernel_row(const point_cloud& p, const Kernel& kernel, index_t i, index_t j0,
                       index_t nj, double* out)
{
    squared_distances(p, i, j0, nj, out);
    exponents(p, kernel, i, j0, nj, out);
    kernel_values(p, kernel, i, j0, nj, out);
}

// The same for rows i and i + 1 over the same points j, into out0 and out1.
template <class Kernel>
inline void kernel_rows_2(const point_cloud& p, const Kernel& kernel, index_t i, index_t j0,
                          index_t nj, double* out0, double* out1)
{
    exponents_2(p, kernel, i, j0, nj, out0, out1);
    kernel_values(p, kernel, i, j0, nj, out0);
    kernel_values(p, kernel, i + 1, j0, nj, out1);
}

// Kernel values of one tile.
// Shape: rows i = i0 .. i0+ni-1, columns j = j0 .. j0+nj-1, with j0 >= i0.
// Writes K(i, j) to out[(i - i0) * ld + (j - j0)] for every pair with j > i;
// on a diagonal tile (j0 == i0) the entries with j <= i are left as they are.
template <class Kernel>
void kernel_tile(const point_cloud& p, const Kernel& kernel, index_t i0, index_t ni,
                 index_t j0, index_t nj, double* out, index_t ld)
{
    index_t a = 0;
    if (j0 > i0)
        for (; a + 1 < ni; a += 2)
            kernel_rows_2(p, kernel, i0 + a, j0, nj, out + a * ld, out + (a + 1) * ld);
    for (; a < ni; ++a) {
        const index_t i = i0 + a;
        const index_t first = (j0 > i) ? j0 : i + 1;
        const index_t count = j0 + nj - first;
        if (count <= 0) continue;
        kernel_row(p, kernel, i, first, count, out + a * ld + (first - j0));
    }
}

QUORVALE_END_ISA

#endif
