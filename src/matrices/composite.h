// The composites: the reduction, with the identity term and s = 1, of the
// kernel matrix of kernel_matrix_fm (or kernel_matrix_fc) over the same
// points, that matrix never formed: each tile of kernel values is computed,
// reduced and dropped.  The result is the same double, entry for entry, as
// the kernel matrix stored and reduced with reduction() (composite.cpp says
// why).
#ifndef QUORVALE_COMPOSITE_H
#define QUORVALE_COMPOSITE_H

#include "interrupt_check.h"
#include "isa.h"
#include "points.h"
#include "reduction.h"

// p.d >= 1; scratch holds reduction_scratch_size(p.n, p.d) doubles.  Write
// every d x d entry of M, polling `check` as they go; a call abandoned at a
// poll may leave M partly written.
#define QUORVALE_COMPOSITES                                                                \
    void composite_fm(const point_cloud& p, double theta, double* scratch,                \
                      interrupt_check check, double* M);                                  \
    void composite_fc(const point_cloud& p, double theta, double theta_y, double* scratch, \
                      interrupt_check check, double* M);

namespace quorvale {
QUORVALE_DECLARE_IN_EACH_BUILD(QUORVALE_COMPOSITES)
}  // namespace quorvale

#endif
