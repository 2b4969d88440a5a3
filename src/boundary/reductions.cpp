// Host side of the reductions: one scratch block from R's allocator per call,
// taken before anything is written to M and released before return, also
// when R abandons the call at one of its interrupt checks.
#include "reductions.h"

#include "host_call.h"
#include "matrices/reduction.h"

namespace quorvale {
namespace host {

void reduction(const double* X, const double* A, index_t n, index_t d,
               double theta, double s, bool shift, double* M)
{
    if (d == 0) return;
    auto work = [&](double* scratch) {
        quorvale::reduction(X, A, n, d, theta, s, shift, scratch, host_interrupts(), M);
    };
    run_with_scratch(reduction_scratch_size(n, d), work);
}

void composite_fm(const point_cloud& p, double theta, double* M)
{
    if (p.d == 0) return;
    auto work = [&](double* scratch) {
        quorvale::composite_fm(p, theta, scratch, host_interrupts(), M);
    };
    run_with_scratch(reduction_scratch_size(p.n, p.d), work);
}

void composite_fc(const point_cloud& p, double theta, double theta_y, double* M)
{
    if (p.d == 0) return;
    auto work = [&](double* scratch) {
        quorvale::composite_fc(p, theta, theta_y, scratch, host_interrupts(), M);
    };
    run_with_scratch(reduction_scratch_size(p.n, p.d), work);
}

}  // namespace host
}  // namespace quorvale
