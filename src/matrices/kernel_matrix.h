// Dense n x n Gaussian kernel matrices.
#ifndef QUORVALE_KERNEL_MATRIX_H
#define QUORVALE_KERNEL_MATRIX_H

#include "kernel_tile.h"

namespace quorvale {

// A(i, j) = A[i + j*n] for the kernel of Afm; writes all n*n entries.
void kernel_matrix_fm(const point_cloud& p, double theta, double* A);

// Likewise for the kernel of Afc.
void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y, double* A);

}  // namespace quorvale

#endif
