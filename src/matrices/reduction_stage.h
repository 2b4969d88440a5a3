// Shared stages of the reductions: the scratch layout, and the O(n d^2) step
// that turns the pair sums into the d x d matrix.
#ifndef QUORVALE_REDUCTION_STAGE_H
#define QUORVALE_REDUCTION_STAGE_H

#include "pair_tile.h"
#include "work_meter.h"

QUORVALE_BEGIN_ISA

// Views into the one scratch block of a reduction.
struct reduction_workspace {
    pair_sums sums;
    double* weight;      // n: K(l, l) on entry to finish_reduction, then g_l
    double* tile;        // tile_edge^2: a row-major tile of kernel values
    double* tile_t;      // tile_edge^2: its column-major copy
    double* rows_total;  // tile_edge: a tile's row totals
};

// Cuts the scratch block into its parts and zeroes the accumulators.
reduction_workspace start_reduction(double* scratch, index_t n, index_t d);

// Writes the d x d matrix M (all entries, symmetric) from the pair sums and
// the kernel's diagonal in w.weight.  Overwrites the workspace.
void finish_reduction(const double* X, index_t n, index_t d, double theta, double s,
                      bool shift, const reduction_workspace& w, work_meter& meter, double* M);

QUORVALE_END_ISA

#endif
