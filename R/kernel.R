# The checked arguments of a kernel matrix, and its n x n result allocated
# once with its dimnames already set, so nothing is copied after the call.
kernel_args <- function(X, y, theta) {
  X <- check_points(X)
  n <- nrow(X)
  y <- check_values(y, n)
  theta <- check_number(theta, "theta")
  check_kernel_order(n)
  names <- rownames(X)
  out <- matrix(0, n, n, dimnames = if (!is.null(names)) list(names, names))
  list(X = X, y = y, theta = theta, out = out)
}

#' Gaussian kernel matrices over a cloud of points
#'
#' The n x n matrix of Gaussian kernel values between the n points (rows) of
#' `X`, each point carrying a value `y`. `Afm()` weights the kernel by the
#' product of the two values; `Afc()` treats the value as one more coordinate
#' with a precision of its own.
#'
#' With \eqn{x_i}{x_i} the i-th row of `X` and \eqn{|\cdot|}{|.|} the
#' Euclidean norm, `Afm()` gives
#' \deqn{A_{ij} = y_i y_j \exp\left(-\frac{\theta}{2} |x_i - x_j|^2\right),}{A[i, j] = y_i y_j exp(-theta |x_i - x_j|^2 / 2),}
#' so that \eqn{A_{ii} = y_i^2}{A[i, i] = y_i^2}, and `Afc()` gives
#' \deqn{A_{ij} = \exp\left(-\frac{1}{2}\left(\theta |x_i - x_j|^2 + \theta_y (y_i - y_j)^2\right)\right),}{A[i, j] = exp(-(theta |x_i - x_j|^2 + theta_y (y_i - y_j)^2) / 2),}
#' with \eqn{A_{ii} = 1}{A[i, i] = 1} exactly. Both matrices are exactly
#' symmetric: each pair of points is computed once and mirrored. The time is
#' \eqn{O(n^2 d)}{O(n^2 d)}.
#'
#' `theta` and `theta_y` are precisions: the inverse squared widths of the
#' kernel along the coordinates and along the values. For centred and
#' whitened coordinates (as [sdr()] makes them), take `theta = 1 / d` and `theta_y = 1 / var(y)`:
#' a typical pair of points, with \eqn{|x_i - x_j|^2 \approx 2d}{|x_i - x_j|^2 ~ 2d}
#' and \eqn{(y_i - y_j)^2 \approx 2 \mathrm{var}(y)}{(y_i - y_j)^2 ~ 2 var(y)},
#' then gets a kernel factor of about \eqn{e^{-1}}{exp(-1)} from each.
#' No range is imposed on them; non-finite values and negative precisions
#' are computed as IEEE arithmetic says (a negative precision makes the
#' kernel grow with distance).
#'
#' @section The exponential:
#' Every kernel value is the C library's `exp()` of its argument to the bit,
#' the same double as R's own [exp()] gives, so the formulas above evaluated
#' in plain R give the same matrix. Where the C library is glibc 2.29 or
#' later on x86-64 and the processor has AVX2, the values are computed four
#' at a time by the package's own evaluation of glibc's algorithm, operation
#' for operation, in the variant glibc runs on that processor (with fused
#' multiply-adds where it has FMA, without them elsewhere); on every other
#' system, `exp()` is called value by value.
#'
#' That rests on glibc's `exp()` being one fixed algorithm: it has been the
#' same since 2.29 (and still is in 2.42), shipped in exactly those two
#' variants; both agree with the package's evaluation on every one of
#' 10^8 test arguments on glibc 2.36 (the tests force each variant), and
#' they differ from each other on a few arguments in 10 000. Since the
#' package keeps no state, each call first compares the library's `exp()`
#' with its own on a fixed list of 32 arguments, among them arguments on
#' which the two variants differ, and takes its own only when one variant
#' agrees on all of them; otherwise it calls `exp()`. What that check cannot
#' see is an `exp()` that agrees on the list and differs elsewhere (one
#' interposed with `LD_PRELOAD`, or a patched or future glibc that changes
#' results off the list only): the kernel values are then those of glibc's
#' algorithm, not of that `exp()`.
#'
#' @section Size limit:
#' The result has n^2 entries, and `.C` passes a vector of at most
#' `.Machine$integer.max` = 2^31 - 1 entries, so n is at most 46340; a larger
#' `X` is refused with an error. [vecMfmn()] and [vecMfcn()] reduce the same
#' kernel matrices to a d x d matrix without forming them and have no such
#' limit.
#'
#' The peak memory of a call is twice the result's size: the result, and the
#' copy of it that `.C` makes and returns (for n = 10000, a 763 MB result
#' and a 1.6 GB peak).
#'
#' @param X The points: a numeric n x d matrix (double or integer) or a data
#'   frame of n rows and d numeric columns, one row per point. n = 0 and
#'   d = 0 are allowed.
#' @param y The values: a numeric vector of length n, one value per row of
#'   `X`.
#' @param theta The precision of the coordinates: a single number.
#' @param theta_y The precision of the values (`Afc()` only): a single
#'   number.
#'
#' @return A double n x n matrix. When `X` has row names, they name both
#'   its rows and its columns; otherwise it has no dimnames.
#'
#' @seealso [IplusMnorm()] and [Mnorm()] to reduce a kernel matrix to a
#'   d x d matrix; [vecMfmn()] and [vecMfcn()] to do both at once.
#'
#' @examples
#' X <- rbind(a = c(0, 0), b = c(1, 1), c = c(2, 0))
#' y <- c(1, 2, 3)
#' Afm(X, y, theta = 1)
#' # The same, from the formula
#' outer(y, y) * exp(-as.matrix(dist(X))^2 / 2)
#'
#' Afc(X, y, theta = 1, theta_y = 0.5)
#' exp(-(as.matrix(dist(X))^2 + 0.5 * outer(y, y, "-")^2) / 2)
#' @name kernel_matrices
NULL

#' @rdname kernel_matrices
#' @export
Afm <- function(X, y, theta) {
  a <- kernel_args(X, y, theta)
  c_Afm(a$X, a$y, a$theta, a$out)
}

#' @rdname kernel_matrices
#' @export
Afc <- function(X, y, theta, theta_y) {
  a <- kernel_args(X, y, theta)
  theta_y <- check_number(theta_y, "theta_y")
  c_Afc(a$X, a$y, a$theta, theta_y, a$out)
}
