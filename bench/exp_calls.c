/* The C library's exp called once per argument, in R's .C form, for
 * bench/exp_lanes.R to time against the kernels: out[i] = exp(x[i]). */
#include <math.h>

void bench_exp_calls(double *x, int *n, double *out)
{
    for (int i = 0; i < *n; i++) out[i] = exp(x[i]);
}
