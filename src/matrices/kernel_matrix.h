// Dense n x n Gaussian kernel matrices.
#ifndef QUORVALE_KERNEL_MATRIX_H
#define QUORVALE_KERNEL_MATRIX_H

#include "interrupt_check.h"
#include "isa.h"
#include "points.h"

// A(i, j) = A[i + j*n] for the kernel of Afm (or Afc); writes all n*n entries,
// polling `check` between tiles.
#define QUORVALE_KERNEL_MATRICES                                                  \
    void kernel_matrix_fm(const point_cloud& p, double theta, interrupt_check check, \
                          double* A);                                              \
    void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y,        \
                          interrupt_check check, double* A);

namespace quorvale {
QUORVALE_DECLARE_IN_EACH_BUILD(QUORVALE_KERNEL_MATRICES)
}  // namespace quorvale

#endif
