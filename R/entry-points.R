# The six compiled entry points of src/entry_points.cpp, one R function each,
# in its order and with its arguments.  This is the only file that calls .C.
# Every argument arrives checked and in the form .C passes (double vectors
# and matrices; the sizes are taken from X): the public functions of
# kernel.R and reduce.R check them, and split.R cuts a composite into calls
# of composite_call().  The result array is allocated by the caller, with
# its dimnames, and .C's copy of it is returned as it is.

#' @useDynLib quorvale
NULL

# The d x d result of a reduction or a composite, with X's column names on
# both sides.
result_matrix <- function(X) {
  check_result_order(ncol(X))
  names <- colnames(X)
  matrix(0, ncol(X), ncol(X), dimnames = if (!is.null(names)) list(names, names))
}

c_Afm <- function(X, y, theta, A)
  .C("Afm", X, y, nrow(X), ncol(X), theta, A = A, NAOK = TRUE, PACKAGE = "quorvale")$A

c_Afc <- function(X, y, theta, theta_y, A)
  .C("Afc", X, y, nrow(X), ncol(X), theta, theta_y, A = A,
     NAOK = TRUE, PACKAGE = "quorvale")$A

c_Mnorm <- function(X, A, theta, s, M)
  .C("Mnorm", X, A, nrow(X), ncol(X), theta, s, M = M, NAOK = TRUE, PACKAGE = "quorvale")$M

c_IplusMnorm <- function(X, A, theta, s, M)
  .C("IplusMnorm", X, A, nrow(X), ncol(X), theta, s, M = M,
     NAOK = TRUE, PACKAGE = "quorvale")$M

c_vecMfmn <- function(X, y, theta, M)
  .C("vecMfmn", X, y, nrow(X), ncol(X), theta, M = M, NAOK = TRUE, PACKAGE = "quorvale")$M

c_vecMfcn <- function(X, y, theta, theta_y, M)
  .C("vecMfcn", X, y, nrow(X), ncol(X), theta, theta_y, M = M,
     NAOK = TRUE, PACKAGE = "quorvale")$M

# The composite named by `routine` ("vecMfmn" or "vecMfcn"; theta_y is not
# used by the first): the one call a task of a split composite makes, on a
# worker as in this process.
composite_call <- function(routine, X, y, theta, theta_y, M) {
  if (routine == "vecMfmn") c_vecMfmn(X, y, theta, M)
  else c_vecMfcn(X, y, theta, theta_y, M)
}
