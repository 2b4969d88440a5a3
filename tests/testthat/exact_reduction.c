/* The d x d reduction evaluated in double-double arithmetic (about 32
 * significant digits), as a reference for the accuracy of the library's
 * double computation.  Same definition: pair terms from the strict upper
 * triangle of A, per-point weights from its full columns, the identity term from its
 * total.  Every product is split exactly into two doubles by fma(), which
 * C99 defines as correctly rounded, and every sum carries its rounding error
 * along (error-free transformations), so the reference needs no wider type
 * and means the same on every platform.  beta = 2 theta (theta + 1) and
 * alpha = beta + 1 are formed without rounding to double: for large theta
 * the two nearly cancel in the result.  The result is returned as a sum of
 * two doubles, hi + lo, hi the correctly rounded value.  Finite input only:
 * an Inf turns into NaN here. */
#include <math.h>
#include <stdlib.h>

/* The error terms are exact only in plain IEEE arithmetic, whatever flags
 * the tests are compiled with. */
#if defined(__clang__)
#if defined(__x86_64__) || defined(__i386__)
#pragma float_control(precise, on)
#else
#pragma clang fp reassociate(off)
#endif
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off")
#endif

typedef struct {
    double hi, lo;
} dd;

static dd two_sum(double a, double b)
{
    const double s = a + b, v = s - a;
    const dd r = {s, (a - (s - v)) + (b - v)};
    return r;
}

/* |a| >= |b| */
static dd fast_two_sum(double a, double b)
{
    const double s = a + b;
    const dd r = {s, b - (s - a)};
    return r;
}

static dd two_prod(double a, double b)
{
    const double p = a * b;
    const dd r = {p, fma(a, b, -p)};
    return r;
}

static dd from_double(double a)
{
    const dd r = {a, 0};
    return r;
}

static dd neg(dd x)
{
    const dd r = {-x.hi, -x.lo};
    return r;
}

static dd add(dd x, dd y)
{
    dd s = two_sum(x.hi, y.hi);
    const dd t = two_sum(x.lo, y.lo);
    s = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(s.hi, s.lo + t.lo);
}

static dd mul(dd x, dd y)
{
    const dd p = two_prod(x.hi, y.hi);
    return fast_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

static dd div_double(dd x, double b)
{
    const double q1 = x.hi / b;
    const dd r1 = add(x, neg(two_prod(q1, b)));
    const double q2 = r1.hi / b;
    const dd r2 = add(r1, neg(two_prod(q2, b)));
    return add(fast_two_sum(q1, q2), from_double(r2.hi / b));
}

void reduce_exact(const double *X, const double *A, const int *n_, const int *d_,
                  const double *theta_, const double *s_, const int *identity_term,
                  double *hi, double *lo)
{
    const long n = *n_, d = *d_;
    const double theta = *theta_, s = *s_, n2 = (double) n * n; /* exact for n < 2^26 */
    const dd beta = mul(from_double(2 * theta), two_sum(theta, 1));
    const dd alpha = add(beta, from_double(1));
    dd *B = malloc((n * d + n + 1) * sizeof(dd)), *g = B + n * d, total = from_double(0);
    for (long t = 0; t < n * d + n; t++) B[t] = from_double(0);
    for (long m = 0; m < n; m++)
        for (long l = 0; l < m; l++) {
            const double a = A[l + m * n];
            for (long k = 0; k < d; k++) {
                B[l + k * n] = add(B[l + k * n], two_prod(a, X[m + k * n]));
                B[m + k * n] = add(B[m + k * n], two_prod(a, X[l + k * n]));
            }
        }
    for (long l = 0; l < n; l++) {
        dd c = from_double(0);
        for (long r = 0; r < n; r++) c = add(c, from_double(A[r + l * n]));
        total = add(total, c);
        g[l] = add(mul(from_double(A[l + l * n]), alpha), neg(mul(c, beta)));
    }
    for (long j = 0; j < d; j++)
        for (long k = 0; k < d; k++) {
            dd v = from_double(0);
            for (long l = 0; l < n; l++) {
                const dd w = add(mul(alpha, B[l + k * n]), mul(g[l], from_double(X[l + k * n])));
                v = add(v, mul(from_double(X[l + j * n]), w));
            }
            v = div_double(mul(v, from_double(s)), n2);
            if (*identity_term && j == k)
                v = add(v, div_double(mul(mul(total, from_double(s)), from_double(theta)), n2));
            /* hi the rounded value, lo what remains */
            const dd r = fast_two_sum(v.hi, v.lo);
            hi[j + k * d] = r.hi;
            lo[j + k * d] = r.lo;
        }
    free(B);
}
