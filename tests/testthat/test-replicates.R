# A replicate as a description over the data (counts, a response, a map of
# the rows) against the same replicate formed row by row: the resample
# drawn, whitened and coded again; a new response over the same rows.

replicate_fixture <- function() {
  set.seed(11)
  n <- 400
  X <- matrix(rnorm(n * 3), n, 3) %*% matrix(c(1, 0.5, 0, 0, 1, 0.3, 0, 0, 1), 3)
  y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.2 * rnorm(n)
  list(Z = quorvale:::whiten(X)$Z, y = y, n = n,
       classes = factor(findInterval(y, quantile(y, c(0.3, 0.7)))))
}

test_that("a resample as counts is the resample formed row by row", {
  f <- replicate_fixture()
  q <- asNamespace("quorvale")
  cases <- list(central = list(y = f$y, target = "central"),
                mean = list(y = f$y, target = "mean"),
                classes = list(y = f$classes, target = "central"),
                ties = list(y = round(f$y, 1), target = "central"))
  rows <- sample.int(f$n, f$n, replace = TRUE)
  for (name in names(cases)) {
    case <- cases[[name]]
    response <- q$code_response(case$y, case$target)
    kernel <- q$fit_kernel(case$target, NULL, NULL, response, 3L, 1L)
    data <- q$replicate_data(f$Z, response, case$target)
    formed <- q$resample(f$Z, response, rows, case$target)
    r <- q$resampled_replicate(data, rows)
    # The coded response of every drawn row: the same doubles for the
    # scores and the classes (counted ranks), to rounding for the values
    # centred and scaled (weighted sums).
    if (case$target == "mean") expect_equal(r$y[rows], formed$y, tolerance = 1e-14, label = name)
    else expect_identical(r$y[rows], formed$y, label = name)
    expect_equal(r$back, formed$back, tolerance = 1e-13, ignore_attr = TRUE, label = name)
    for (landmarks in list(NULL, sample.int(f$n, 60))) {
      kernel$landmarks <- landmarks
      estimator <- q$kernel_estimator(kernel)
      expected <- estimator(formed$Z, formed$y)
      expect_equal(q$replicate_M(estimator, data, r), expected,
                   tolerance = 1e-12 * max(abs(expected)), ignore_attr = TRUE,
                   label = paste(name, if (is.null(landmarks)) "exact" else "landmarks"))
    }
  }
})

test_that("a new response over the same rows, exact or with landmarks", {
  f <- replicate_fixture()
  q <- asNamespace("quorvale")
  response <- q$code_response(f$y, "central")
  data <- q$replicate_data(f$Z, response, "central")
  perm <- sample.int(f$n)
  kernel <- q$fit_kernel("central", NULL, NULL, response, 3L, 1L)
  ystar <- q$normal_scores(f$y[perm] + 0.3 * f$Z[, 1])
  for (landmarks in list(NULL, sample.int(f$n, 60))) {
    kernel$landmarks <- landmarks
    estimator <- q$kernel_estimator(kernel)
    expect_identical(q$replicate_M(estimator, data, q$permuted_replicate(data, perm)),
                     estimator(f$Z, response$y[perm]))
    expect_identical(q$replicate_M(estimator, data, q$response_replicate(ystar)),
                     estimator(f$Z, ystar))
  }
})
