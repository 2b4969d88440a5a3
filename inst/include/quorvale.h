/*
 * quorvale: Gaussian kernel matrices over a cloud of points and their
 * reduction to a symmetric d x d matrix.
 *
 * Every entry point follows R's .C calling form: each argument is a pointer
 * to the first element of an integer or double vector, nothing is returned,
 * and the result goes into an array the caller has allocated.  Matrices are
 * column-major: X(i, k) = X[i + k*n] (n points, d coordinates),
 * A(l, m) = A[l + m*n] (n x n kernel matrix), M(j, k) = M[j + k*d].
 * Inputs, the scalars included, are never written.  Sizes that cannot
 * describe the arrays (n or d negative, or n*d, d*d or, where there is a
 * kernel matrix, n*n beyond INT_MAX) are refused: the call writes nothing.
 * With d == 0 the reductions and composites write nothing either.
 *
 * The vocabulary, the same from the R functions down to the tile loops:
 *  - a kernel matrix is the n x n matrix A of Gaussian kernel values between
 *    the points (Afm, Afc);
 *  - the reduction turns a stored A into the d x d matrix M (Mnorm,
 *    IplusMnorm);
 *  - a composite is the reduction, with the identity term and s = 1, of a
 *    kernel matrix that is never formed (vecMfmn, vecMfcn);
 *  - fm: the kernel takes the values as weights, y_i y_j, and the leading
 *    eigenvectors of M estimate the mean subspace (sdr()'s target "mean");
 *  - fc: the kernel takes the value as one more coordinate with a precision
 *    theta_y of its own, and M estimates the central subspace (target
 *    "central").
 *
 * The formulas below are written in the order of operations the code
 * computes, in IEEE double arithmetic without fused multiply-adds.  For the
 * points i and j,
 *   r_ij = sum over k = 0 .. d-1 of (X(i, k) - X(j, k))^2,
 * summed from 0 in ascending k (0 when d == 0).
 */
#ifndef QUORVALE_H
#define QUORVALE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel matrix, fm: for i != j
 *   A(i, j) = exp((theta * -0.5) * r_ij) * (y_j * y_i),
 * and A(i, i) = y_i * y_i.  Each pair is computed once and mirrored, so A
 * is exactly symmetric. */
void Afm(const double *X, const double *y, const int *n, const int *d,
         const double *theta, double *A);

/* Kernel matrix, fc: for i != j, with dy = y_i - y_j,
 *   A(i, j) = exp((theta * r_ij + (theta_y * dy) * dy) * -0.5),
 * and A(i, i) = 1 exactly; exactly symmetric. */
void Afc(const double *X, const double *y, const int *n, const int *d,
         const double *theta, const double *theta_y, double *A);

/* Reduction of a stored kernel matrix A to the d x d matrix
 *   M = s * (alpha X'(U + U')X + X' diag(g) X) / n^2,
 * with U the strict upper triangle of A, alpha = theta^2 + (theta+1)^2,
 * beta = 2 theta (theta+1) and g_l = A(l, l) - beta * sum over i != l of
 * A(i, l).  For a symmetric A that is
 *   M = (s / n^2) * sum_ij A(i, j) * ((theta+1) x_i - theta x_j)
 *                                  * ((theta+1) x_j - theta x_i)^T.
 * The sums are carried in about twice the working precision and each entry
 * of M is rounded once; up to n = 128 every sum is compensated and the
 * entries come out correctly rounded.  M is exactly symmetric; n == 0
 * gives NaN (0 / 0). */
void Mnorm(const double *X, const double *A, const int *n, const int *d,
           const double *theta, const double *s, double *M);

/* Mnorm with the identity term: s * theta * sum(A) is added to the
 * diagonal of the sum before its division by n^2 and its one rounding,
 *   M(j, j) = (s * (alpha X'(U + U')X + X' diag(g) X)(j, j)
 *              + s * theta * sum(A)) / n^2. */
void IplusMnorm(const double *X, const double *A, const int *n, const int *d,
                const double *theta, const double *s, double *M);

/* Composite, fm: IplusMnorm with s = 1 of the kernel matrix of Afm, that
 * matrix never formed (memory O(n d), any n).  The same double, entry for
 * entry, as Afm into an n x n array followed by IplusMnorm with s = 1. */
void vecMfmn(const double *X, const double *y, const int *n, const int *d,
             const double *theta, double *M);

/* Composite, fc: the same with the kernel matrix of Afc; theta_y enters only
 * the kernel values, the reduction takes theta. */
void vecMfcn(const double *X, const double *y, const int *n, const int *d,
             const double *theta, const double *theta_y, double *M);

#ifdef __cplusplus
}
#endif

#endif /* QUORVALE_H */
