// Host side of the reductions: one scratch block from R's allocator per call,
// taken before anything is written to M and released before return.
#include "reductions.h"

#include "matrices/reduction.h"
#include "scratch.h"

namespace quorvale {

void normalised_reduction(const double* X, const double* A, index_t n, index_t d,
                          double theta, double s, bool shift, double* M)
{
    if (d == 0) return;
    scratch_block scratch(reduction_scratch_size(n, d));
    reduce_stored(X, A, n, d, theta, s, shift, scratch.data(), M);
}

void composite_fm(const point_cloud& p, double theta, double* M)
{
    if (p.d == 0) return;
    scratch_block scratch(reduction_scratch_size(p.n, p.d));
    reduce_fm_on_the_fly(p, theta, scratch.data(), M);
}

void composite_fc(const point_cloud& p, double theta, double theta_y, double* M)
{
    if (p.d == 0) return;
    scratch_block scratch(reduction_scratch_size(p.n, p.d));
    reduce_fc_on_the_fly(p, theta, theta_y, scratch.data(), M);
}

}  // namespace quorvale
