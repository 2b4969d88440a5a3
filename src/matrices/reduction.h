// The normalised d x d reduction of a kernel matrix K over the points:
//   M = (s / n^2) * sum_ij K(i, j) ((theta+1) x_i - theta x_j) ((theta+1) x_j - theta x_i)'
//     = (s / n^2) * X' (alpha B + diag(g) X),
// with B = (U + U') X (U the strict upper triangle of K), the per-point
// weights g_l = K(l, l) - beta c'_l (c'_l the off-diagonal total of column l),
// pair weight alpha = theta^2 + (theta+1)^2 and row weight
// beta = 2 theta (theta+1); alpha - beta = 1, which is why g_l needs no alpha.
// With the identity shift, s theta sum(K) / n^2 is added to the diagonal.
//
// Far from the origin relative to their spread, alpha B and beta c'_l x_l
// nearly cancel.  The pair phase therefore sees centred points X - 1c': with
// S = alpha W + diag(g), W = U + U', and h = S1,
//   X'SX = (X - 1c')'S(X - 1c') + v c' + c v' + w c c',
//   v = (X - 1c')'h,  w = 1'h,  h_l = K(l, l) + c'_l + alpha skew_l,
// skew_l = sum over m > l of K(l, m) - K(m, l) (0 for a symmetric K): exact
// for any c, and only the update, not the cancellation, grows with c.
#ifndef QUORVALE_REDUCTION_H
#define QUORVALE_REDUCTION_H

#include "points.h"
#include "work_meter.h"

// reduction: from a stored n x n matrix A (any entries: the pair terms
// read its strict upper triangle, the column totals its full columns).
// reduce_f?_on_the_fly: the shifted reduction with s = 1 of the kernel matrix
// of Afm (or Afc), its tiles computed on the fly: equal, entry for entry, to
// the kernel matrix stored and reduced with reduction.
// All write every d x d entry of M, and nothing when d == 0; scratch holds
// reduction_scratch_size(n, d) doubles.  They poll `check` as they go; a
// call abandoned at a poll may leave M partly written.
#define QUORVALE_REDUCTIONS                                                              \
    void reduction(const double* X, const double* A, index_t n, index_t d,           \
                       double theta, double s, bool shift, double* scratch,              \
                       interrupt_check check, double* M);                               \
    void composite_fm(const point_cloud& p, double theta, double* scratch,       \
                              interrupt_check check, double* M);                        \
    void composite_fc(const point_cloud& p, double theta, double theta_y,        \
                              double* scratch, interrupt_check check, double* M);

namespace quorvale {
// The product X'C of the last stage (cross_product.h) packs panel_width
// columns of C side by side, chunk_rows rows at a time.
constexpr index_t panel_width = 8;
constexpr index_t chunk_rows = 256;

// Doubles of scratch: B and its low parts and the centred points (n x d
// each); the column totals and their low parts, the per-point weights, the
// skew and its low parts (n each); the centre and two d-vectors; the sums of
// a panel's blocks (hi and lo, 2 x panel_width x (d + 2 panel_width)); three
// packed chunks; two tiles, two tile-length vectors and the packed rows of a
// tile side (laid out by start_reduction).
inline index_t reduction_scratch_size(index_t n, index_t d)
{
    return 3 * n * d + 5 * n + 3 * d + 2 * panel_width * (d + 2 * panel_width) +
           3 * chunk_rows * panel_width + 2 * tile_edge * tile_edge + 2 * tile_edge +
           packed_rows_size;
}

QUORVALE_REDUCTIONS                 // for the processor at hand (dispatch.cpp)
namespace isa_base { QUORVALE_REDUCTIONS }
namespace isa_wide { QUORVALE_REDUCTIONS }
}  // namespace quorvale

#endif
