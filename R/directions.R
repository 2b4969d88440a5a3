#' Leading directions of a d x d matrix
#'
#' The leading eigenvectors of a symmetric matrix such as the result of
#' [vecMfcn()] or [IplusMnorm()], with the eigenvalues, named after the
#' coordinates.
#'
#' The eigenvectors are those of `eigen(M, symmetric = TRUE)`, in decreasing
#' order of their eigenvalues, each of unit length and signed so that its
#' entry of largest magnitude is positive (an eigenvector's sign is
#' arbitrary; this makes the result the same from one platform to the next).
#' For `M` from the reductions of this package, the first `k` columns span
#' the estimated `k`-dimensional space of the directions of `X` that explain
#' `y`; the eigenvalues show how many directions stand out.
#'
#' @param M A symmetric numeric d x d matrix with finite entries, d >= 1,
#'   typically the result of [vecMfcn()], [vecMfmn()] or [IplusMnorm()].
#'   Symmetry is tested as [isSymmetric()] does, to a relative tolerance of
#'   `100 * .Machine$double.eps`.
#' @param k The number of leading directions to keep: a whole number from 1
#'   to d.
#' @param x An object of class `"quorvale_directions"`.
#' @param digits The number of significant digits of the eigenvalues and of
#'   decimal places of the vectors (whose entries lie in \[-1, 1\]) to print.
#' @param ... Ignored.
#'
#' @return An object of class `"quorvale_directions"`: a list with
#'   \describe{
#'     \item{`vectors`}{a d x k double matrix whose columns are the leading
#'       eigenvectors; its row names are the column names of `M` (or its row
#'       names, or none) and its column names are `"dir1"`, ..., `"dirk"`.}
#'     \item{`values`}{all d eigenvalues of `M` as a double vector, in
#'       decreasing order.}
#'   }
#'   Its print method shows the eigenvalues and the vectors and returns `x`
#'   invisibly.
#'
#' @seealso [vecMfcn()] and [vecMfmn()] for the matrix from the points,
#'   [eigen()] for the decomposition itself.
#'
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(300 * 4), 300, 4, dimnames = list(NULL, paste0("x", 1:4)))
#' y <- (X[, 1] - X[, 2])^2 + rnorm(300, sd = 0.1)
#' directions(vecMfcn(X, y, theta = 1 / 4, theta_y = 1 / var(y)))
#' @export
directions <- function(M, k = 1) {
  plain <- if (is.matrix(M) && is.numeric(M)) as_plain_numeric(M)
  if (is.null(plain))
    stop(sprintf("M must be a numeric matrix, not %s", describe(M)), call. = FALSE)
  M <- plain
  d <- ncol(M)
  if (nrow(M) != d || d == 0L)
    stop(sprintf("M must be a square matrix with at least one column, not %d x %d",
                 nrow(M), d), call. = FALSE)
  if (!all(is.finite(M)))
    stop("M must have finite entries only", call. = FALSE)
  if (!isSymmetric(unname(M)))
    stop("M must be symmetric", call. = FALSE)
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k != round(k) || k < 1 || k > d)
    stop(sprintf("k must be a whole number from 1 to %d, not %s", d, shown(k)), call. = FALSE)
  e <- eigen(M, symmetric = TRUE)
  vectors <- e$vectors[, seq_len(k), drop = FALSE]
  vectors <- sweep(vectors, 2L, largest_positive(vectors), `*`)
  names <- colnames(M)
  if (is.null(names)) names <- rownames(M)
  dimnames(vectors) <- list(names, paste0("dir", seq_len(k)))
  structure(list(vectors = vectors, values = e$values), class = "quorvale_directions")
}

#' @rdname directions
#' @export
print.quorvale_directions <- function(x, digits = 3, ...) {
  d <- length(x$values)
  k <- ncol(x$vectors)
  cat(sprintf("%s of a %d x %d matrix\n",
              if (k == 1L) "Leading direction" else sprintf("Leading %d directions", k), d, d))
  values <- vapply(signif(x$values, digits), format, "")
  cat("eigenvalues: ", paste(values, collapse = " "), "\n", sep = "")
  print(round(x$vectors, digits))
  invisible(x)
}

# The sign rule of directions: the signs (1 or -1) that make the entry of
# largest magnitude of each column of V positive (the first such entry on
# ties).
largest_positive <- function(V) {
  largest <- V[cbind(max.col(abs(t(V)), ties.method = "first"), seq_len(ncol(V)))]
  ifelse(largest < 0, -1, 1)
}
