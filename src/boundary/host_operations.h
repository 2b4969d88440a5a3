// The operations as the entry points call them, living inside R: each takes
// its scratch from R's allocator and polls R for interrupts (host_call.h),
// then hands the work to matrices/.  The names are those of matrices/, under
// quorvale::host.
#ifndef QUORVALE_HOST_OPERATIONS_H
#define QUORVALE_HOST_OPERATIONS_H

#include "matrices/points.h"
#include "matrices/reduction.h"

namespace quorvale {
namespace host {

// Afm and Afc: the n x n kernel matrix A, written in full.  No scratch.
void kernel_matrix_fm(const point_cloud& p, double theta, double* A);
void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y, double* A);

// Mnorm (identity_term::omitted) and IplusMnorm (identity_term::added) of
// a stored n x n matrix A.
void reduction(const reduction_form& f, const double* X, const double* A, double* M);

// vecMfmn and vecMfcn: the reduction with the identity term and s = 1 of
// the kernel matrix of Afm (or Afc), never formed.
void composite_fm(const point_cloud& p, double theta, double* M);
void composite_fc(const point_cloud& p, double theta, double theta_y, double* M);

}  // namespace host
}  // namespace quorvale

#endif
