// The O(n d^2) end of the reduction and of the composites: from the pair sums
// of the centred points to the d x d matrix (reduction.h).
#ifndef QUORVALE_REDUCTION_FINISH_H
#define QUORVALE_REDUCTION_FINISH_H

#include "lanes.h"
#include "reduction.h"
#include "reduction_workspace.h"
#include "work_meter.h"

QUORVALE_BEGIN_ISA

// The lanes of a block of M run across the packed columns of C (block_sizes.h).
static_assert(panel_width % lane_width == 0, "a panel row is whole vectors");

// Writes the d x d matrix M (all entries, symmetric) from the pair sums of
// the centred points, the kernel's diagonal in w.weight and, for a stored
// matrix, its skew.  Overwrites the workspace.
void finish_reduction(const reduction_form& f, const reduction_workspace& w,
                      work_meter& meter, double* M);

QUORVALE_END_ISA

#endif
