# The d x d reductions.  The result is allocated once, with its dimnames, and
# .C's copy of it is returned as it is.

result_matrix <- function(X) {
  names <- colnames(X)
  matrix(0, ncol(X), ncol(X), dimnames = if (!is.null(names)) list(names, names))
}

reduction <- function(routine, X, A, theta, s) {
  X <- check_points(X)
  n <- nrow(X)
  A <- check_kernel(A, n)
  theta <- check_number(theta, "theta")
  s <- check_number(s, "s")
  .C(routine, X, A, n, ncol(X), theta, s, M = result_matrix(X),
     NAOK = TRUE, PACKAGE = "quorvale")$M
}

Mnorm <- function(X, A, theta, s = 1) reduction("Mnorm", X, A, theta, s)

IplusMnorm <- function(X, A, theta, s = 1) reduction("IplusMnorm", X, A, theta, s)

vecMfmn <- function(X, y, theta) {
  X <- check_points(X)
  y <- check_values(y, nrow(X))
  theta <- check_number(theta, "theta")
  .C("vecMfmn", X, y, nrow(X), ncol(X), theta, M = result_matrix(X),
     NAOK = TRUE, PACKAGE = "quorvale")$M
}

vecMfcn <- function(X, y, theta, theta_y) {
  X <- check_points(X)
  y <- check_values(y, nrow(X))
  theta <- check_number(theta, "theta")
  theta_y <- check_number(theta_y, "theta_y")
  .C("vecMfcn", X, y, nrow(X), ncol(X), theta, theta_y, M = result_matrix(X),
     NAOK = TRUE, PACKAGE = "quorvale")$M
}
