/*
 * Yardsticks for the kernel matrices, in the same .C calling form as the
 * library's entry points so that one timing routine serves both:
 *  - literal_Afm, literal_Afc: the kernel formulas written out as plain
 *    loops (diagonal first, then each pair i < j with its squared distance
 *    summed over k in ascending order, one exp, and a strided mirror write);
 *  - exp_floor: nothing but the n(n-1)/2 calls of exp that any kernel
 *    matrix needs, on precomputed arguments;
 *  - literal_Mnorm, literal_IplusMnorm: the reduction as a literal loop
 *    transcription, pair phase over j <= k then l < m (A read down its rows,
 *    a stride of n), then the per-point weights g in a scratch vector from
 *    R_chk_calloc, the per-point phase, and for IplusMnorm the identity term from the
 *    total of A in storage order;
 *  - literal_vecMfmn, literal_vecMfcn: the composites as the literal chain,
 *    an n x n scratch block from R_chk_calloc, the literal kernel loop into
 *    it, the literal IplusMnorm with s = 1, and the block released;
 *  - noop_6, noop_7: routines that do nothing, for the cost of .C itself.
 */
#include <math.h>
#include <stddef.h>
#include <R_ext/RS.h>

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

void literal_Mnorm(const double *X, const double *A, const int *n_, const int *d_,
                   const double *theta_, const double *s_, double *M)
{
    int n = *n_, d = *d_;
    double theta = *theta_, s = *s_;
    double alpha = theta * theta + (theta + 1) * (theta + 1);
    double beta = 2 * theta * (theta + 1);
    double nu = (double) (n * n) / s;
    for (int t = 0; t < d * d; t++) M[t] = 0.0;
    for (int j = 0; j < d; j++)
        for (int k = j; k < d; k++) {
            double P = 0.0;
            for (int l = 0; l < n; l++)
                for (int m = l + 1; m < n; m++)
                    P += (X[l + j * n] * X[m + k * n] + X[m + j * n] * X[l + k * n]) *
                         A[l + (size_t) m * n];
            M[j + k * d] = P * (alpha / nu);
            M[k + j * d] = P * (alpha / nu);
        }
    double *g = (double *) R_chk_calloc((size_t) n, sizeof(double));
    for (int l = 0; l < n; l++) {
        double c = 0.0;
        for (int r = 0; r < n; r++) c += A[r + (size_t) l * n];
        g[l] = A[l + (size_t) l * n] * alpha - c * beta;
    }
    for (int j = 0; j < d; j++)
        for (int k = j; k < d; k++) {
            double Q = 0.0;
            for (int l = 0; l < n; l++) Q += X[l + j * n] * g[l] * X[l + k * n];
            double v = Q / nu + M[j + k * d];
            M[j + k * d] = v;
            M[k + j * d] = v;
        }
    R_chk_free(g);
}

void literal_IplusMnorm(const double *X, const double *A, const int *n_, const int *d_,
                        const double *theta_, const double *s_, double *M)
{
    int n = *n_, d = *d_;
    literal_Mnorm(X, A, n_, d_, theta_, s_, M);
    double total = 0.0;
    for (size_t t = 0; t < (size_t) n * n; t++) total += A[t];
    double identity = ((total * *s_) * *theta_) / (double) (n * n);
    for (int j = 0; j < d; j++) M[j + j * d] += identity;
}

void literal_vecMfmn(const double *X, const double *y, const int *n_, const int *d_,
                     const double *theta_, double *M)
{
    const double one = 1.0;
    double *K = (double *) R_chk_calloc((size_t) *n_ * *n_, sizeof(double));
    literal_Afm(X, y, n_, d_, theta_, K);
    literal_IplusMnorm(X, K, n_, d_, theta_, &one, M);
    R_chk_free(K);
}

void literal_vecMfcn(const double *X, const double *y, const int *n_, const int *d_,
                     const double *theta_, const double *theta_y_, double *M)
{
    const double one = 1.0;
    double *K = (double *) R_chk_calloc((size_t) *n_ * *n_, sizeof(double));
    literal_Afc(X, y, n_, d_, theta_, theta_y_, K);
    literal_IplusMnorm(X, K, n_, d_, theta_, &one, M);
    R_chk_free(K);
}
