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
  skip_if(under_memcheck())
  f <- landmark_fixture(800, 4, seed = 2)
  exact <- vecMfcn(f$Z, f$y, 1 / 4, 1)
  order <- sample(800)
  errors <- vapply(c(20, 80, 320), function(m)
    norm(quorvale:::landmark_M(f$Z, f$y, 1 / 4, 1, "central", FALSE, order[seq_len(m)]) - exact,
         "2"), 0)
  expect_true(all(diff(log(errors)) < -1), label = paste(signif(errors, 3), collapse = " "))
})

test_that("a fit with landmarks is the same on every plan, and auto is exact on few rows", {
  skip_if(under_memcheck())
  f <- landmark_fixture(400, 4, seed = 3)
  X <- f$Z %*% matrix(c(2, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 4)
  colnames(X) <- paste0("x", 1:4)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  one <- sdr(x = X, y = f$y, B = 4, seed = 5, level = 0.5, landmarks = 60)
  # Chunks of rows (4 rows each, 4 groups of them), K_nL formed again for
  # the second pass: in this process, or shared out to the workers.
  problem <- quorvale:::landmark_problem(f$Z, f$y, 0.25, 1, "central", FALSE)
  chunked <- function() quorvale:::problem_M(problem, 1:50, budget = 8 * 3 * 50 * 4, keep = FALSE)
  M1 <- chunked()
  future::plan(future::multisession, workers = 2)
  two <- sdr(x = X, y = f$y, B = 4, seed = 5, level = 0.5, landmarks = 60)
  M2 <- chunked()
  future::plan(future::sequential)
  expect_identical(M2, M1)
  expect_identical(two$M, one$M)
  expect_identical(two$bootstrap, one$bootstrap)
  expect_identical(two$kernel$landmarks, one$kernel$landmarks)
  expect_length(one$kernel$landmarks, 60)
  expect_output(print(one), "M approximated from 60 landmark rows")
  # Landmarks drawn from a seed leave the session's generator as it was.
  set.seed(8)
  before <- runif(1)
  set.seed(8)
  fixed <- sdr(x = X, y = f$y, dimension = 1, seed = 5, landmarks = 60)
  expect_identical(runif(1), before)
  expect_identical(fixed$kernel$landmarks, one$kernel$landmarks)
  # Far below its threshold "auto" is the composite itself.
  auto <- sdr(x = X, y = f$y, dimension = 1, landmarks = "auto")
  expect_null(auto$kernel$landmarks)
  expect_identical(auto$M, sdr(x = X, y = f$y, dimension = 1, landmarks = NULL)$M)
})

test_that("bad landmark settings are refused by name", {
  for (bad in list(0, 2.5, -3, "many", c(10, 20), NA, Inf, TRUE))
    expect_error(sdr_control(landmarks = bad), "landmarks must be NULL, \"auto\" or a whole number")
  expect_identical(sdr_control(landmarks = 100)$landmarks, 100L)
  expect_identical(sdr_control(landmarks = "auto")$landmarks, "auto")
})

test_that("the leave-one-out score is that of the smoother written pair by pair", {
  set.seed(4)
  n <- 120
  y <- rnorm(n)
  T <- outer(y, c(-0.5, 0, 0.5), `<=`) * 1
  for (k in 1:2) {
    U <- matrix(rnorm(n * k), n, k)
    U[1, ] <- 40  # no neighbour within reach: predicted by the mean of the others
    h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
    W <- exp(-as.matrix(dist(U))^2 / (2 * h^2))
    diag(W) <- 0
    fitted <- W %*% T / rowSums(W)
    fitted[1, ] <- colMeans(T[-1, , drop = FALSE])
    expect_equal(quorvale:::loo_error(U, T), mean((fitted - T)^2), tolerance = 1e-12,
                 label = paste("k =", k))
  }
})
