# Afm and Afc: every entry is the double of its formula.  (Empty and refused
# sizes, and inputs left as they were: test-hostile.R.)

cases <- expand.grid(n = c(1, 2, 63, 64, 65, 129, 255, 256, 257, 300), d = c(0, 1, 3, 10),
                     theta = c(0, 0.7))

test_that("kernel matrices match the formula bit for bit across tile edges", {
  for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]; d <- cases$d[r]; theta <- cases$theta[r]
    p <- random_cloud(n, d)
    label <- sprintf("n = %d, d = %d, theta = %g", n, d, theta)
    fm <- call_c("Afm", p$X, p$y, as.integer(n), as.integer(d), theta, A = double(n * n))$A
    fc <- call_c("Afc", p$X, p$y, as.integer(n), as.integer(d), theta, 1.3, A = double(n * n))$A
    expect_identical(matrix(fm, n, n), Afm_ref(p$X, p$y, theta), label = label)
    expect_identical(matrix(fc, n, n), Afc_ref(p$X, p$y, theta, 1.3), label = label)
  }
})

test_that("kernel matrices beyond the caches, whose mirror is streamed, match the formula", {
  # n a multiple of eight and n^2 above 2^20 doubles: the mirror's cache lines
  # are written whole by non-temporal stores (kernel_matrix.cpp), after the
  # rows that bring each tile's mirror to the start of a line.
  n <- 1032L
  p <- random_cloud(n, 2)
  fm <- call_c("Afm", p$X, p$y, n, 2L, 0.7, A = double(n * n))$A
  fc <- call_c("Afc", p$X, p$y, n, 2L, 0.7, 1.3, A = double(n * n))$A
  expect_identical(matrix(fm, n, n), Afm_ref(p$X, p$y, 0.7))
  expect_identical(matrix(fc, n, n), Afc_ref(p$X, p$y, 0.7, 1.3))
})

test_that("hand-worked kernels", {
  one <- matrix(c(2, 3), 1)
  expect_identical(Afm(one, 1.5, 0.7), matrix(2.25))
  expect_identical(Afc(one, 1.5, 0.7, 2), matrix(1))

  # Squared distance 2 at theta = 1 gives exp(-1).
  X <- rbind(c(0, 0), c(1, 1))
  expect_identical(Afm(X, c(2, 3), 1), matrix(c(4, 6 * exp(-1), 6 * exp(-1), 9), 2))
  expect_identical(Afc(X, c(5, 5), 1, 1), matrix(c(1, exp(-1), exp(-1), 1), 2))

  # Identical points with equal values, as the diagonal.
  twins <- rbind(c(1, 2), c(1, 2))
  expect_identical(Afc(twins, c(4, 4), 3, 3), matrix(1, 2, 2))
  expect_identical(Afm(twins, c(4, 4), 3), matrix(16, 2, 2))

  # theta = 0: Afm is y y', Afc depends on the values alone, as with d = 0.
  p <- random_cloud(7, 3)
  expect_identical(Afm(p$X, p$y, 0), tcrossprod(p$y))
  expect_identical(Afc(p$X, p$y, 0, 0.8), Afc(p$X[, 0], p$y, 5, 0.8))
  expect_identical(Afm(p$X[, 0], p$y, 2), tcrossprod(p$y))
  expect_identical(Afc(matrix(0, 2, 0), c(0, 2), 1, 0.5), matrix(c(1, exp(-1), exp(-1), 1), 2))
})

test_that("non-finite inputs and negative precisions follow IEEE arithmetic", {
  p <- random_cloud(70, 3)
  X <- p$X; y <- p$y
  X[5, 2] <- NaN; X[9, 1] <- Inf; X[66, 3] <- -Inf; y[12] <- NA; y[68] <- Inf
  for (theta in c(0.7, 0, -0.7, -800, Inf, NaN)) {
    expect_identical(Afm(X, y, theta), Afm_ref(X, y, theta), label = paste("theta =", theta))
    expect_identical(Afc(X, y, theta, -2), Afc_ref(X, y, theta, -2), label = paste("theta =", theta))
  }
  # Afc's diagonal stays 1 and Afm's is y^2 whatever reaches the pairs.
  expect_true(all(diag(Afc(X, y, NaN, NaN)) == 1))
  expect_identical(diag(Afm(X, y, NaN)), y * y)
  # Large negative precisions overflow to +Inf.
  expect_identical(Afc(rbind(0, 100), c(0, 0), -1, 0)[1, 2], Inf)
})
