/* The d x d reduction evaluated in quadruple precision, as a reference for
 * the accuracy of the library's double computation.  Same definition: pair
 * terms from the strict upper triangle of A, per-point weights from its full
 * columns, the shift from its total.  The result is returned as a sum of two
 * doubles, hi + lo, so that the reference itself adds no rounding. */
#include <stdlib.h>

#if defined(__x86_64__) || defined(__i386__)
typedef __float128 quad;
#else
typedef long double quad; /* binary128 on 64-bit ARM */
#endif

void reduce_exact(const double *X, const double *A, const int *n_, const int *d_,
                  const double *theta_, const double *s_, const int *shift,
                  double *hi, double *lo)
{
    const long n = *n_, d = *d_;
    const quad theta = *theta_, s = *s_, n2 = (quad) n * n;
    const quad alpha = theta * theta + (theta + 1) * (theta + 1);
    const quad beta = 2 * theta * (theta + 1);
    /* malloc: __float128 wants 16-byte alignment */
    quad *B = malloc((n * d + n + 1) * sizeof(quad)), *g = B + n * d, total = 0;
    for (long t = 0; t < n * d + n; t++) B[t] = 0;
    for (long m = 0; m < n; m++)
        for (long l = 0; l < m; l++) {
            const quad a = A[l + m * n];
            for (long k = 0; k < d; k++) {
                B[l + k * n] += a * X[m + k * n];
                B[m + k * n] += a * X[l + k * n];
            }
        }
    for (long l = 0; l < n; l++) {
        quad c = 0;
        for (long r = 0; r < n; r++) c += A[r + l * n];
        total += c;
        g[l] = A[l + l * n] * alpha - c * beta;
    }
    for (long j = 0; j < d; j++)
        for (long k = 0; k < d; k++) {
            quad v = 0;
            for (long l = 0; l < n; l++)
                v += X[l + j * n] * (alpha * B[l + k * n] + g[l] * X[l + k * n]);
            v = v * s / n2;
            if (*shift && j == k) v += total * s * theta / n2;
            hi[j + k * d] = (double) v;
            lo[j + k * d] = (double) (v - (quad) hi[j + k * d]);
        }
    free(B);
}
