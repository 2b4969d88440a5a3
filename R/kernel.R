#' @useDynLib quorvale
NULL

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
  list(X = X, y = y, n = n, d = ncol(X), theta = theta, out = out)
}

Afm <- function(X, y, theta) {
  a <- kernel_args(X, y, theta)
  .C("Afm", a$X, a$y, a$n, a$d, a$theta, A = a$out,
     NAOK = TRUE, PACKAGE = "quorvale")$A
}

Afc <- function(X, y, theta, theta_y) {
  a <- kernel_args(X, y, theta)
  theta_y <- check_number(theta_y, "theta_y")
  .C("Afc", a$X, a$y, a$n, a$d, a$theta, theta_y, A = a$out,
     NAOK = TRUE, PACKAGE = "quorvale")$A
}
