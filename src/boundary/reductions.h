// The d x d reductions as the entry points call them, with their scratch.
#ifndef QUORVALE_REDUCTIONS_H
#define QUORVALE_REDUCTIONS_H

#include "matrices/points.h"

namespace quorvale {
namespace host {

// Mnorm (shift = false) and IplusMnorm (shift = true) of a stored matrix A.
void reduction(const double* X, const double* A, index_t n, index_t d,
                double theta, double s, bool shift, double* M);

// IplusMnorm with s = 1 of the kernel matrix of Afm / Afc, never formed.
void composite_fm(const point_cloud& p, double theta, double* M);
void composite_fc(const point_cloud& p, double theta, double theta_y, double* M);

}  // namespace host
}  // namespace quorvale

#endif
