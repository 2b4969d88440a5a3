/*
 * Yardsticks for the kernel matrices, in the same .C calling form as the
 * library's entry points so that one timing routine serves both:
 *  - literal_Afm, literal_Afc: the kernel formulas written out as plain
 *    loops (diagonal first, then each pair i < j with its squared distance
 *    summed over k in ascending order, one exp, and a strided mirror write);
 *  - exp_floor: nothing but the n(n-1)/2 calls of exp that any kernel
 *    matrix needs, on precomputed arguments;
 *  - noop_6, noop_7: routines that do nothing, for the cost of .C itself.
 */
#include <math.h>

void literal_Afm(const double *X, const double *y, const int *n_, const int *d_,
                 const double *theta_, double *A)
{
    int n = *n_, d = *d_;
    double theta = *theta_;
    if (n < 1) return;
    for (int i = 0; i < n; i++) A[i + i * n] = y[i] * y[i];
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            double r = 0.0;
            for (int k = 0; k < d; k++) {
                double t = X[i + k * n] - X[j + k * n];
                r += t * t;
            }
            double w = y[j] * y[i];
            double v = exp((theta * -0.5) * r) * w;
            A[i + j * n] = v;
            A[j + i * n] = v;
        }
}

void literal_Afc(const double *X, const double *y, const int *n_, const int *d_,
                 const double *theta_, const double *theta_y_, double *A)
{
    int n = *n_, d = *d_;
    double theta = *theta_, theta_y = *theta_y_;
    for (int c = 0; c < n * n; c += n + 1) A[c] = 1.0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) {
            double r = 0.0;
            for (int k = 0; k < d; k++) {
                double t = X[i + k * n] - X[j + k * n];
                r += t * t;
            }
            double dy = y[i] - y[j];
            double v = exp((theta * r + theta_y * dy * dy) * -0.5);
            A[i + j * n] = v;
            A[j + i * n] = v;
        }
}

/* q holds 2n exp arguments; pair (i, j) uses q[i + j], so the arguments
 * change from pair to pair at the cost of one add.  The sum keeps the calls
 * alive. */
void exp_floor(const double *q, const int *n_, double *sum)
{
    int n = *n_;
    double s = 0.0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++) s += exp(q[i + j]);
    *sum = s;
}

void noop_6(void *a, void *b, void *c, void *d, void *e, void *f) {}
void noop_7(void *a, void *b, void *c, void *d, void *e, void *f, void *g) {}
