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

test_that("the Cholesky solvers: solve()'s solutions, and systems not definite left out", {
  set.seed(5)
  spd <- function(P) crossprod(matrix(rnorm(3 * P * P), 3 * P)) + diag(P)
  for (case in list(c(P = 1, nb = 1, m = 1), c(P = 2, nb = 3, m = 2), c(P = 5, nb = 1, m = 3),
                    c(P = 21, nb = 40, m = 10), c(P = 3, nb = 7, m = 1))) {
    P <- case[["P"]]
    nb <- case[["nb"]]
    m <- case[["m"]]
    A <- array(0, c(nb, P, P))
    for (a in seq_len(nb)) A[a, , ] <- spd(P)
    b <- array(rnorm(nb * P * m), c(nb, P, m))
    # Only the lower triangle is read.
    upper <- A
    for (a in seq_len(nb)) upper[a, , ][upper.tri(diag(P))] <- NA
    x <- quorvale:::batched_cholesky_solve(upper, b)
    expect_true(all(x$ok))
    for (a in seq_len(nb)) {
      exact <- solve(A[a, , ], matrix(b[a, , ], P))
      expect_equal(matrix(x$x[a, , ], P), exact, tolerance = 1e-12)
      single <- matrix(A[a, , ], P)
      single[upper.tri(single)] <- NA
      expect_equal(quorvale:::plain_cholesky_solve(single, matrix(b[a, , ], P)), exact, tolerance = 1e-12)
    }
  }
  # Indefinite, singular and definite systems in one batch: the first two
  # flagged with x = 0, the third solved as if alone.
  A <- array(0, c(3, 2, 2))
  A[1, , ] <- matrix(c(1, 2, 2, 1), 2)
  A[2, , ] <- matrix(1, 2, 2)
  A[3, , ] <- matrix(c(4, 2, 2, 3), 2)
  x <- quorvale:::batched_cholesky_solve(A, array(1, c(3, 2, 1)))
  expect_identical(x$ok, c(FALSE, FALSE, TRUE))
  expect_identical(x$x[1:2, , 1], matrix(0, 2, 2))
  expect_equal(x$x[3, , 1], solve(A[3, , ], c(1, 1)), tolerance = 1e-15)
  expect_null(quorvale:::plain_cholesky_solve(A[1, , ], c(1, 1)))
  expect_null(quorvale:::plain_cholesky_solve(A[2, , ], c(1, 1)))
})

test_that("the products of kernel weights are exact: the same doubles in any order of the sums", {
  set.seed(6)
  # Weights with zeros and ones, against columns of very different scales
  # (and a zero one), over up to exact_rows terms.
  n <- 1024
  W <- quorvale:::kernel_weights(rbind(0, matrix(rexp(n * 30 - 30, 0.3), n - 1)), 0.9)
  B <- sweep(matrix(rnorm(n * 6), n), 2, c(1, 1e-8, 3e5, 1, 0, 2^-30), `*`)
  exact <- quorvale:::weights_crossprod(W, quorvale:::weight_slices(B))
  # Reversing the rows reverses the order of every sum on any BLAS.
  reversed <- rev(seq_len(n))
  expect_identical(quorvale:::weights_crossprod(W[reversed, ], quorvale:::weight_slices(B[reversed, ])),
                   exact)
  # And the sums are those of the products to the last bits: against R's
  # long double product, relative to the sums of the magnitudes.
  scale <- plain_crossprod(abs(W), abs(B))
  expect_lte(max(abs(exact - plain_crossprod(W, B)) / pmax(scale, 1e-300)), 4 * .Machine$double.eps)
  expect_identical(exact[, 5], double(30))
  # W %*% B over the anchors likewise, and the weights on their grid.
  A <- t(W[1:200, ])
  P <- quorvale:::weights_product(A, quorvale:::weight_slices(B[1:200, ]))
  expect_identical(quorvale:::weights_product(A[, 200:1], quorvale:::weight_slices(B[200:1, ])), P)
  expect_identical(W * 2^20, round(W * 2^20))
  expect_true(all(W >= 0 & W <= 1))
})

# A fit in fresh processes on OpenBLAS (threaded) with one and with four
# threads and in one on this process's BLAS: `fit` is the R code that fits
# `fit` from the data X, y; the parts named are compared.
fits_on_each_blas <- function(fit, parts) {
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
    fit,
    sprintf("saveRDS(list(blas = extSoftVersion()[['BLAS']], fit = unclass(fit)[c(%s)]), args[1])",
            paste0("'", parts, "'", collapse = ", "))), script)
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
  list(one = on_openblas(1), four = on_openblas(4), here = run(character()))
}

test_that("sdr() gives the same doubles whatever the BLAS and its threads", {
  skip_if(under_memcheck(), "processes of their own under valgrind")
  skip_on_os(c("windows", "mac"))
  fits <- fits_on_each_blas("fit <- sdr(x = X, y = y, B = 19, seed = 5)",
                            c("directions", "eigenvalues", "M", "whitening", "criterion",
                              "permutation", "bootstrap"))
  expect_match(fits$one$blas, "openblas")
  expect_identical(fits$four$fit, fits$one$fit)
  expect_identical(fits$here$fit, fits$one$fit, label = sprintf("the fit on %s", fits$here$blas))
})

# The refinement's local fits, its eigen-decompositions, bases and solves
# and the leave-one-out scores of its candidates, from both targets; the
# tuning's scores, the same leave-one-out error.
test_that("the refined fit and the tuning give the same doubles whatever the BLAS and its threads", {
  skip_if(under_memcheck(), "processes of their own under valgrind")
  skip_on_os(c("windows", "mac"))
  fits <- fits_on_each_blas(c(
    "fit <- sdr(x = X[1:300, ], y = y[1:300], dimension = 2, method = 'refined')",
    "fit$mean <- unclass(sdr(x = X[1:300, ], y = y[1:300], dimension = 2, method = 'refined',",
    "  target = 'mean'))[c('directions', 'eigenvalues', 'M', 'refinement')]",
    "fit$tuning <- sdr(x = X[1:300, ], y = y[1:300], tune = TRUE)$tuning"),
    c("directions", "eigenvalues", "M", "whitening", "refinement", "mean", "tuning"))
  expect_match(fits$one$blas, "openblas")
  expect_identical(fits$four$fit, fits$one$fit)
  expect_identical(fits$here$fit, fits$one$fit, label = sprintf("the refined fit on %s", fits$here$blas))
})
