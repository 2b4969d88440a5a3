// The one scratch block of a reduction, cut into its parts, and the centre
// of the points that the pair phase and the finish see (reduction.h).
#ifndef QUORVALE_REDUCTION_WORKSPACE_H
#define QUORVALE_REDUCTION_WORKSPACE_H

#include "pair_sums.h"
#include "reduction.h"

QUORVALE_BEGIN_ISA

// Views into the one scratch block of a reduction.
struct reduction_workspace {
    pair_sums sums;
    const double* points;  // n x d: X - 1c' (in the scratch when some c_k != 0, else X),
                           // what the pair phase and the finish see
    double* centre;        // d: c
    bool is_centred;       // some c_k != 0
    double* skew;          // n: sum over m > l of A(l, m) - A(m, l), and its
    double* skew_lo;       //    low part (stored matrices, when centred)
    double* weight;        // n: K(l, l) on entry to finish_reduction, then g_l
    double* panel;         // 3 chunk_rows panel_width: packed rows and columns of C
    double* block_sums;    // 2 panel_width (d + 2 panel_width): a panel's sums, hi, lo
    double* moments;       // 2 d: X'h as hi + lo (the centring's update)
    double* tile;          // tile_edge^2: a row-major tile of kernel values
    double* tile_t;        // tile_edge^2: its column-major copy
    double* rows_total;    // tile_edge: a tile's row totals
};

// Cuts the scratch block (reduction_scratch_size(n, d) doubles) into its
// parts, zeroes the accumulators and chooses the centre c of the points X
// (n x d, column-major).
reduction_workspace start_reduction(double* scratch, const double* X, index_t n, index_t d);

QUORVALE_END_ISA

#endif
