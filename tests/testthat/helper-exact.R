# Compiles a C file of the tests once per test run and loads it.
test_library <- function(name) {
  lib <- NULL
  function() {
    if (is.null(lib)) {
      dir <- tempfile(name)
      dir.create(dir)
      file.copy(test_path(paste0(name, ".c")), dir)
      so <- file.path(dir, paste0(name, .Platform$dynlib.ext))
      owd <- setwd(dir); on.exit(setwd(owd))
      status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", paste0(name, ".c")),
                        stdout = FALSE, stderr = FALSE)
      if (status != 0 || !file.exists(so)) stop("could not build ", name, ".c")
      lib <<- dyn.load(so)
    }
    lib
  }
}

# A quadruple-precision reference for the d x d reduction (exact_reduction.c).
exact_reduction_lib <- test_library("exact_reduction")

# The reference as hi + lo.
reduction_exact <- function(X, A, theta, s = 1, shift = FALSE) {
  exact_reduction_lib()
  n <- nrow(X); d <- ncol(X)
  r <- .C("reduce_exact", X, A, n, d, as.double(theta), as.double(s), as.integer(shift),
          hi = double(d * d), lo = double(d * d), NAOK = TRUE, PACKAGE = "exact_reduction")
  list(hi = matrix(r$hi, d), lo = matrix(r$lo, d))
}

# max |M - exact| / max |exact|
normwise_error <- function(M, exact) {
  max(abs((M - exact$hi) - exact$lo)) / max(abs(exact$hi))
}

# The plain-R closed form of the reduction, for a symmetric A.
reduction_closed_form <- function(X, A, theta, s = 1, shift = FALSE) {
  alpha <- theta * theta + (theta + 1) * (theta + 1)
  beta <- 2 * theta * (theta + 1)
  n <- nrow(X)
  M <- (alpha * crossprod(X, A %*% X) - beta * crossprod(X, colSums(A) * X)) * s / n^2
  if (shift) M <- M + diag(sum(A) * s * theta / n^2, ncol(X))
  M
}

# The reduction by its definition for any A: pair terms from the strict upper
# triangle, per-point weights from the full columns.  From |theta| = 2^500 the
# weights, about 2 theta^2, would pass the largest double: they are formed
# scaled by 2^-1000, and the per-point weights from the off-diagonal totals
# (alpha - beta = 1 does not survive the scaling).
reduction_by_definition <- function(X, A, theta, s = 1, shift = FALSE) {
  U <- A
  U[lower.tri(U, diag = TRUE)] <- 0
  n <- nrow(X)
  if (is.finite(theta) && abs(theta) >= 2^500) {
    t <- theta * 2^-500
    alpha <- t^2 + (t + 2^-500)^2
    beta <- 2 * t * (t + 2^-500)
    g <- diag(A) * 2^-1000 - (colSums(A) - diag(A)) * beta
    unscale <- 2^1000
  } else {
    alpha <- theta^2 + (theta + 1)^2
    beta <- 2 * theta * (theta + 1)
    g <- diag(A) * alpha - colSums(A) * beta
    unscale <- 1
  }
  M <- (alpha * crossprod(X, (U + t(U)) %*% X) + crossprod(X, g * X)) * s / n^2 * unscale
  if (shift) M <- M + diag(sum(A) * s * theta / n^2, ncol(X))
  M
}
