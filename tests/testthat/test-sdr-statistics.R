# The statistics of sdr() against values worked out by hand: the ladle, its
# range, the default precisions, the tuning score and the coding of a
# resample.

test_that("the ladle criterion and its range are the hand-worked ones", {
  # Eigenvalues 6, 3, 1, -0.5 (the negative one as 0) over their sum 10:
  # 0.6, 0.3, 0.1 for k = 0, 1, 2, over 1 + 1.0; the bootstrap part
  # 0, 0.2, 0.5 over 1 + 0.7.
  table <- quorvale:::ladle(c(6, 3, 1, -0.5), c(0, 0.2, 0.5))
  expect_equal(table$eigenvalue, c(0.3, 0.15, 0.05), tolerance = 1e-15)
  expect_equal(table$bootstrap, c(0, 0.2, 0.5) / 1.7, tolerance = 1e-15)
  expect_equal(table$criterion, c(0.3, 0.15 + 0.2 / 1.7, 0.05 + 0.5 / 1.7), tolerance = 1e-15)
  expect_identical(table$k, 0:2)
  expect_identical(quorvale:::ladle_estimate(table), 1L)   # k = 0 is the test's
  # kmax = min(p - 1, floor(p / log p)).
  p <- c(1, 2, 3, 4, 5, 10, 20, 100)
  expect_identical(vapply(p, quorvale:::ladle_kmax, 0L), c(0L, 1L, 2L, 2L, 3L, 4L, 6L, 21L))
})

test_that("the default precisions are 1/p and 1/var of the coded response", {
  set.seed(6)
  n <- 50
  X <- matrix(rnorm(n * 4), n, 4)
  y <- X[, 1] + rnorm(n)
  central <- sdr(x = X, y = y, dimension = 1)
  expect_identical(central$theta, 1 / 4)
  expect_equal(central$theta_y, 1 / var(qnorm(rank(y) / (n + 1))), tolerance = 1e-15)
  mean_fit <- sdr(x = X[, 1:3], y = y, target = "mean", dimension = 1)
  expect_identical(c(mean_fit$theta, mean_fit$theta_y), c(1 / 3, NA))
  expect_identical(sdr(x = X, y = factor(y > 0), dimension = 1)$theta_y, 4096)
})

test_that("the tuning score of three points is the hand-worked leave-one-out error", {
  # One sufficient predictor u = 0, 1, 3 and one target 1, 0, 1; bandwidth
  # h = (4 / 3)^(1/5) 3^(-1/5), kernel exp(-d^2 / (2 h^2)).
  h2 <- ((4 / 3)^(1 / 5) * 3^(-1 / 5))^2
  w <- function(d) exp(-d^2 / (2 * h2))
  fitted <- c((w(1) * 0 + w(3) * 1) / (w(1) + w(3)),
              (w(1) * 1 + w(2) * 1) / (w(1) + w(2)),
              (w(3) * 1 + w(2) * 0) / (w(3) + w(2)))
  expect_equal(quorvale:::loo_error(matrix(c(0, 1, 3)), matrix(c(1, 0, 1))),
               mean((fitted - c(1, 0, 1))^2), tolerance = 1e-15)
})

test_that("a resample is whitened and coded again as the data were", {
  set.seed(3)
  n <- 40
  X <- matrix(rnorm(n * 2), n, 2) %*% matrix(c(2, 1, 0, 1), 2)
  y <- X[, 1]^2 + rnorm(n)
  w <- quorvale:::whiten(X)
  rows <- c(1:10, 1:10, 21:40)   # with repeated rows, so tied values
  yr <- y[rows]
  coded <- list(mean = (yr - mean(yr)) / sd(yr), central = qnorm(rank(yr) / (n + 1)))
  for (target in names(coded)) {
    r <- quorvale:::resample(w$Z, quorvale:::code_response(y, target), rows, target)
    expect_equal(r$y, coded[[target]], tolerance = 1e-14, label = target)
    # Centred and whitened again: identity covariance, and `back` maps it
    # from the resample of Z.
    expect_equal(cov(r$Z), diag(2), tolerance = 1e-12, ignore_attr = TRUE, label = target)
    Zr <- sweep(w$Z[rows, ], 2, colMeans(w$Z[rows, ]))
    expect_equal(Zr %*% r$back, r$Z, tolerance = 1e-12, ignore_attr = TRUE, label = target)
  }
  classes <- quorvale:::code_response(factor(y > 1), "central")
  expect_identical(quorvale:::resample(w$Z, classes, rows, "central")$y, classes$y[rows])
})
