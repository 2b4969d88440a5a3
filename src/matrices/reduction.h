// The normalised d x d reduction of a kernel matrix K over the points:
//   M = (s / n^2) * sum_ij K(i, j) ((theta+1) x_i - theta x_j) ((theta+1) x_j - theta x_i)'
//     = (s / n^2) * X' (alpha B + diag(g) X),
// with B = (U + U') X (U the strict upper triangle of K), the per-point
// weights g_l = K(l, l) - beta c'_l (c'_l the off-diagonal total of column l),
// pair weight alpha = theta^2 + (theta+1)^2 and row weight
// beta = 2 theta (theta+1); alpha - beta = 1, which is why g_l needs no alpha.
// With the identity term, s theta sum(K) / n^2 is added to the diagonal.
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

#include "block_sizes.h"
#include "interrupt_check.h"
#include "isa.h"
#include "points.h"

namespace quorvale {

// Whether the reduction adds s theta sum(A) / n^2 to the diagonal of M:
// Mnorm omits the identity term, IplusMnorm and the composites add it.
enum class identity_term { omitted, added };

// The reduction's scalars.
struct reduction_form {
    index_t n;
    index_t d;  // at least 1: a call with d == 0 has nothing to write and
                // never gets here (boundary/host_operations.cpp)
    double theta;
    double s;
    identity_term identity;
};

// Doubles of scratch: B and its low parts and the centred points (n x d
// each); the column totals and their low parts, the per-point weights, the
// skew and its low parts (n each); the centre and two d-vectors; the sums of
// a panel's blocks (hi and lo, 2 x panel_width x (d + 2 panel_width)); three
// packed chunks; two tiles, two tile-length vectors (a tile's column totals
// and its row totals) and the packed rows of a tile side (laid out by
// start_reduction, reduction_workspace.cpp).
inline index_t reduction_scratch_size(index_t n, index_t d)
{
    return 3 * n * d + 5 * n + 3 * d + 2 * panel_width * (d + 2 * panel_width) +
           3 * chunk_rows * panel_width + 2 * tile_edge * tile_edge + 2 * tile_edge +
           packed_rows_size;
}

// The reduction of a stored n x n matrix A (any entries: the pair terms read
// its strict upper triangle, the column totals its full columns) over the
// points X (n x d).  Writes every d x d entry of M; scratch holds
// reduction_scratch_size(n, d) doubles.  Polls `check` as it goes; a call
// abandoned at a poll may leave M partly written.
#define QUORVALE_REDUCTION                                                          \
    void reduction(const reduction_form& f, const double* X, const double* A,      \
                   double* scratch, interrupt_check check, double* M);

QUORVALE_DECLARE_IN_EACH_BUILD(QUORVALE_REDUCTION)
}  // namespace quorvale

#endif
