# The landmark approximation of M: exact with every row a landmark, closer
# with more landmarks, the same on every plan, and its settings.

landmark_fixture <- function(n, p, seed) {
  set.seed(seed)
  Z <- matrix(rnorm(n * p), n, p)
  y <- Z[, 1] + 0.5 * rnorm(n)
  list(Z = Z, y = y, classes = as.double(findInterval(y, c(-0.5, 0.5)) + 1))
}

test_that("with every row a landmark the approximation is the composite", {
  f <- landmark_fixture(60, 3, seed = 1)
  theta <- 1 / 3
  cases <- list(
    central = list(M = vecMfcn(f$Z, f$y, theta, 0.8), y = f$y, theta_y = 0.8,
                   target = "central", classes = FALSE),
    mean = list(M = vecMfmn(f$Z, f$y, theta), y = f$y, theta_y = NA,
                target = "mean", classes = FALSE),
    factor = list(M = vecMfcn(f$Z, f$classes, theta, 4096), y = f$classes, theta_y = 4096,
                  target = "central", classes = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    M <- quorvale:::landmark_M(f$Z, case$y, theta, case$theta_y, case$target, case$classes,
                               sample(60))
    expect_equal(unclass(M)[, ], case$M, tolerance = 1e-10, ignore_attr = TRUE, label = name)
    expect_true(isSymmetric(unclass(M)[, ], tol = 0), label = name)
  }
  # Chunks of a few rows add up to the same matrix.
  M1 <- quorvale:::landmark_M(f$Z, f$y, theta, 0.8, "central", FALSE, 1:30)
  M2 <- quorvale:::landmark_M(f$Z, f$y, theta, 0.8, "central", FALSE, 1:30, budget = 8 * 3 * 30 * 7)
  expect_equal(M2, M1, tolerance = 1e-14)
})

test_that("the approximation's error shrinks as the landmarks grow", {
  f <- landmark_fixture(800, 4, seed = 2)
  exact <- vecMfcn(f$Z, f$y, 1 / 4, 1)
  order <- sample(800)
  errors <- vapply(c(20, 80, 320), function(m)
    norm(quorvale:::landmark_M(f$Z, f$y, 1 / 4, 1, "central", FALSE, order[seq_len(m)]) - exact,
         "2"), 0)
  expect_true(all(diff(log(errors)) < -1), label = paste(signif(errors, 3), collapse = " "))
})
