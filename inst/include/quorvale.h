/*
 * quorvale: Gaussian kernel matrices over a cloud of points and their
 * reduction to a symmetric d x d matrix.
 *
 * Every entry point follows R's .C calling form: each argument is a pointer
 * to the first element of an integer or double vector, nothing is returned,
 * and the result goes into an array the caller has allocated.  Matrices are
 * column-major: X(i, k) = X[i + k*n] (n points, d coordinates),
 * A(l, m) = A[l + m*n] (n x n kernel matrix), M(j, k) = M[j + k*d].
 * Inputs, the scalars included, are never written.
 */
#ifndef QUORVALE_H
#define QUORVALE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel matrix with the values as weights:
 * A(i, j) = exp(-0.5 * theta * |x_i - x_j|^2) * y_i * y_j; A(i, i) = y_i^2. */
void Afm(const double *X, const double *y, const int *n, const int *d,
         const double *theta, double *A);

/* Kernel matrix with the value as one more coordinate:
 * A(i, j) = exp(-0.5 * (theta * |x_i - x_j|^2 + theta_y * (y_i - y_j)^2));
 * A(i, i) = 1. */
void Afc(const double *X, const double *y, const int *n, const int *d,
         const double *theta, const double *theta_y, double *A);

/* Normalised reduction of a kernel matrix A to the d x d matrix
 * M = (s / n^2) * sum_ij A(i, j) * ((theta+1) x_i - theta x_j)
 *                                 * ((theta+1) x_j - theta x_i)^T. */
void Mnorm(const double *X, const double *A, const int *n, const int *d,
           const double *theta, const double *s, double *M);

/* Mnorm plus (s * theta * sum(A) / n^2) on the diagonal. */
void IplusMnorm(const double *X, const double *A, const int *n, const int *d,
                const double *theta, const double *s, double *M);

/* IplusMnorm with s = 1 of the kernel matrix of Afm, without forming it. */
void vecMfmn(const double *X, const double *y, const int *n, const int *d,
             const double *theta, double *M);

/* IplusMnorm with s = 1 of the kernel matrix of Afc, without forming it. */
void vecMfcn(const double *X, const double *y, const int *n, const int *d,
             const double *theta, const double *theta_y, double *M);

#ifdef __cplusplus
}
#endif

#endif /* QUORVALE_H */
