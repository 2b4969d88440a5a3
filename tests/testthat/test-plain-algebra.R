# The fit's linear algebra in plain R arithmetic: right, and the same doubles
# whatever the BLAS and its threads.

test_that("symmetric_eigen: closed forms, identities and eigen()'s values", {
  se <- quorvale:::symmetric_eigen
  # 2 x 2: values (a + c)/2 +- sqrt(((a - c)/2)^2 + b^2).
  S <- matrix(c(2, 1, 1, 3), 2)
  expect_equal(se(S)$values, 5 / 2 + c(1, -1) * sqrt(5) / 2, tolerance = 4 * .Machine$double.eps)
  # Diagonal (already converged, in decreasing order), and repeated values.
  expect_identical(se(diag(c(1, 3, 2)))$values, c(3, 2, 1))
  expect_identical(abs(se(diag(c(1, 3, 2)))$vectors), diag(3)[, c(2, 3, 1)])
  expect_equal(se(matrix(1, 4, 4))$values, c(4, 0, 0, 0), tolerance = 1e-15)
  expect_identical(se(matrix(7, 1, 1)), list(values = 7, vectors = matrix(1, 1, 1)))
  # Only the lower triangle is read, as eigen() reads it.
  L <- S
  L[1, 2] <- 99
  expect_identical(se(L), se(S))
  # Random symmetric matrices, definite and indefinite, odd and even p:
  # S V = V diag(values), V'V = I, and eigen()'s values, to p eps of the norm.
  set.seed(3)
  for (p in c(3, 6, 11, 24)) {
    A <- crossprod(matrix(rnorm(3 * p * p), 3 * p))
    for (S in list(A, A - diag(mean(diag(A)), p))) {
      e <- se(S)
      scale <- max(abs(e$values))
      tol <- 4 * p * .Machine$double.eps
      expect_lte(max(abs(S %*% e$vectors - sweep(e$vectors, 2L, e$values, `*`))), tol * scale)
      expect_lte(max(abs(crossprod(e$vectors) - diag(p))), tol)
      expect_lte(max(abs(e$values - eigen(S, symmetric = TRUE)$values)), tol * scale)
      expect_identical(se(S, only.values = TRUE)$values, e$values)
      expect_false(is.unsorted(rev(e$values)))
    }
  }
  expect_error(se(matrix(c(1, NA, NA, 1), 2)), "infinite or missing values")
})

test_that("orthonormal_columns and plain_det: the span of qr.Q and det()", {
  set.seed(4)
  A <- matrix(rnorm(30), 10)
  Q <- quorvale:::orthonormal_columns(A)
  expect_lte(max(abs(crossprod(Q) - diag(3))), 4 * .Machine$double.eps)
  # Nested spans: the first k columns of Q span the first k of A.
  for (k in 1:3) {
    P <- Q[, 1:k, drop = FALSE]
    expect_lte(max(abs(A[, 1:k] - P %*% crossprod(P, A[, 1:k]))), 1e-14)
  }
  for (M in list(matrix(rnorm(16), 4), matrix(c(0, 1, 1, 0), 2), matrix(c(1, 2, 2, 4), 2),
                 matrix(5, 1, 1), diag(c(2, -3, 0.5))))
    expect_equal(quorvale:::plain_det(M), det(M), tolerance = 1e-14)
  expect_identical(quorvale:::plain_det(matrix(0, 2, 2)), 0)
})

# The fit in fresh processes on OpenBLAS (threaded) with one and with four
# threads: the same doubles as each other and as this process's BLAS.
test_that("sdr() gives the same doubles whatever the BLAS and its threads", {
  skip_if(under_memcheck(), "processes of their own under valgrind")
  skip_on_os(c("windows", "mac"))
  openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread"
  skip_if_not(dir.exists(openblas), "Debian's libopenblas0-pthread is not installed")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "suppressPackageStartupMessages(library(quorvale))",
    "set.seed(1)",
    "options(matprod = 'internal')  # the data themselves the same on every BLAS",
    "X <- matrix(rnorm(600 * 6), 600) %*% matrix(runif(36), 6)",
    "options(matprod = 'default')",
    "y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.2 * rnorm(600)",
    "fit <- sdr(x = X, y = y, B = 19, seed = 5)",
    "saveRDS(list(blas = extSoftVersion()[['BLAS']], fit = unclass(fit)[c('directions', 'eigenvalues',",
    "  'M', 'whitening', 'criterion', 'permutation', 'bootstrap')]), args[1])"), script)
  run <- function(env) {
    out <- tempfile(fileext = ".rds")
    status <- system2(file.path(R.home("bin"), "Rscript"), c(script, out),
                      env = c(env, paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
    expect_identical(status, 0L)
    readRDS(out)
  }
  on_openblas <- function(threads)
    run(c(sprintf("R_LD_LIBRARY_PATH=%s:%s", openblas, R.home("lib")),
          sprintf("OPENBLAS_NUM_THREADS=%d", threads)))
  one <- on_openblas(1)
  four <- on_openblas(4)
  expect_match(one$blas, "openblas")
  expect_identical(four$fit, one$fit)
  here <- run(character())
  expect_identical(here$fit, one$fit, label = sprintf("the fit on %s", here$blas))
})
