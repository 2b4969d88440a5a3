// Shared stages of the reductions: the scratch layout, the centring of the
// points, and the O(n d^2) step that turns the pair sums into the d x d
// matrix.
#ifndef QUORVALE_REDUCTION_STAGE_H
#define QUORVALE_REDUCTION_STAGE_H

#include "pair_tile.h"
#include "reduction.h"
#include "work_meter.h"

QUORVALE_BEGIN_ISA

// The lanes of a block of M run across the packed columns of C (reduction.h).
static_assert(panel_width % lane_width == 0, "a panel row is whole vectors");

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

// Cuts the scratch block into its parts, zeroes the accumulators and
// chooses the centre c of the points X (n x d, column-major).
reduction_workspace start_reduction(double* scratch, const double* X, index_t n, index_t d);

// The reduction's scalars.
struct reduction_form {
    index_t n;
    index_t d;
    double theta;
    double s;
    bool shift;  // add s theta sum(K) / n^2 to the diagonal
};

// Writes the d x d matrix M (all entries, symmetric) from the pair sums of
// the centred points, the kernel's diagonal in w.weight and, for a stored
// matrix, its skew.  Overwrites the workspace.
void finish_reduction(const reduction_form& f, const reduction_workspace& w,
                      work_meter& meter, double* M);

QUORVALE_END_ISA

#endif
