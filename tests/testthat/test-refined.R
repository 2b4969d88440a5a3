# The refined fit: local-linear smoothing on the sufficient predictors,
# from several starts, against references written out in plain R.

periodic_model <- function(seed, n = 100, p = 10) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  b <- c(1, -1, rep(0, p - 2)) / sqrt(2)
  list(X = X, y = sin(2 * X %*% b)[, 1] + 0.1 * rnorm(n), basis = cbind(b))
}

test_that("the refined fit finds a periodic single index that the kernel fit misses", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(2)
  kernel <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  expect_identical(c(kernel$method, refined$method), c("kernel", "refined"))
  expect_gt(subspace_distance(coef(kernel), m$basis), 0.9)
  expect_lt(subspace_distance(coef(refined), m$basis), 0.15)
  # The chosen candidate is the one with the smallest leave-one-out error
  # of the tuning, recomputed here from its directions.
  table <- refined$refinement
  expect_identical(which(table$chosen), which.min(table$score))
  U <- sweep(m$X, 2, colMeans(m$X)) %*% refined$whitening %*% refined$directions_z[, 1]
  T <- outer(normal_scores(m$y), unique(quantile(normal_scores(m$y), 1:9 / 10, type = 1)), `<=`) * 1
  expect_equal(min(table$score), loo_error(U, T), tolerance = 1e-10)
  # The directions are a full orthonormal basis on the whitened scale.
  expect_equal(crossprod(refined$directions_z), diag(10), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("for one direction the screened starts find a periodic index that the four starts miss", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(4)
  kernel <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, dimension = 1, method = "refined")
  expect_gt(subspace_distance(coef(kernel), m$basis), 0.9)
  expect_lt(subspace_distance(coef(refined), m$basis), 0.2)
  table <- refined$refinement
  screened <- grepl("^screened_", table$start)
  expect_identical(unique(table$start[screened]), paste0("screened_", 1:4))
  expect_true(table$chosen[screened][which.min(table$score[screened])])
  # The best of the four starts scores clearly worse than the one chosen.
  expect_gt(min(table$score[!screened]), 1.3 * min(table$score))
  # Two directions: no screened starts.
  two <- sdr(x = m$X, y = m$y, dimension = 2, method = "refined")$refinement
  expect_false(any(grepl("^screened_", two$start)))
})

# The weighted local-linear fits written out with lm.wfit, one anchor at a
# time: the gradients for the outer products, and the minimum average
# variance step's local slopes and least-squares problem in vec(B).
test_that("the gradient and minimum average variance steps are the weighted least squares they state", {
  set.seed(4)
  n <- 60
  p <- 4
  Z <- matrix(rnorm(n * p), n, p)
  T <- cbind(Z[, 1]^2 + 0.3 * rnorm(n), Z[, 2] > 0)
  moments <- local_moment_rows(Z, T)
  B <- qr.Q(qr(matrix(rnorm(p * 2), p)))
  U <- Z %*% B
  h <- 0.7
  ridge <- 1e-3
  W <- exp(-as.matrix(dist(U))^2 / (2 * h^2))
  keep <- rowSums(W) >= 0.1 * median(rowSums(W))
  local_fit <- function(j, V) {
    w <- W[j, ]
    S <- crossprod(V * w, V)
    diag(S)[-1] <- diag(S)[-1] + ridge * sum(w)
    solve(S, crossprod(V * w, T))
  }
  M <- matrix(0, p, p)
  lhs <- matrix(0, 2 * p, 2 * p)
  rhs <- double(2 * p)
  for (j in which(keep)) {
    G <- local_fit(j, cbind(1, sweep(Z, 2, Z[j, ])))[-1, ]
    M <- M + sum(W[j, ]) * tcrossprod(G)
    coef <- local_fit(j, cbind(1, sweep(U, 2, U[j, ])))
    X <- sweep(Z, 2, Z[j, ])
    for (c in 1:2) {
      D <- kronecker(t(coef[-1, c]), X)
      lhs <- lhs + crossprod(D * W[j, ], D)
      rhs <- rhs + crossprod(D * W[j, ], T[, c] - coef[1, c])
    }
  }
  M <- M / sum(rowSums(W)[keep])
  opg <- gradient_outer_products(Z, U, moments, h, seq_len(n), 7, ridge)
  expect_equal(opg$M, M, tolerance = 1e-10)
  step <- mave_step(Z, B, moments, h, seq_len(n), 7, ridge)
  expect_lt(basis_distance(step, qr.Q(qr(matrix(solve(lhs, rhs), p)))), 1e-6)
})

test_that("each stage stops at the tolerance or after its iterations", {
  skip_if(under_memcheck(), "R code only")
  m <- periodic_model(3, n = 60, p = 5)
  stages <- function(...) sdr(x = m$X, y = m$y, dimension = 1, method = "refined", ...)$refinement
  # Any change is below a tolerance of 0.99: one step each (the gradient
  # start halves its working dimension 5 -> 3 -> 2 -> 1 first).
  loose <- stages(refine_tol = 0.99)
  expect_identical(loose$iterations, ifelse(loose$start == "gradient" & loose$stage == "opg", 4L, 1L))
  expect_true(all(loose$converged))
  # No change is below 1e-12: every stage runs its two iterations.
  short <- stages(refine_tol = 1e-12, refine_iter = 2)
  expect_identical(short$iterations, rep(2L, nrow(short)))
  expect_false(any(short$converged))
})

test_that("the central target finds a change of spread that the mean target does not see", {
  skip_if(under_memcheck(), "R code only")
  # (Over ten seeds the refined central fit came within 0.3 of the plane in
  # six and beyond 1 in two; the kernel fit in none.)
  set.seed(5)
  n <- 300
  X <- matrix(rnorm(n * 6), n, 6)
  y <- X[, 1] + 0.2 * rnorm(n) + abs(X[, 4]) * rnorm(n)
  plane <- cbind(c(1, 0, 0, 0, 0, 0), c(0, 0, 0, 1, 0, 0))
  expect_lt(subspace_distance(coef(sdr(x = X, y = y, dimension = 2, method = "refined")), plane), 0.3)
  # The mean's one direction, and no second one along the spread.
  expect_lt(subspace_distance(coef(sdr(x = X, y = y, target = "mean", dimension = 1, method = "refined")), plane[, 1]),
            0.2)
  expect_gt(subspace_distance(coef(sdr(x = X, y = y, target = "mean", dimension = 2, method = "refined")), plane), 0.5)
  # A factor: one indicator per class, the classes set by an even index.
  classes <- factor(cut(X[, 2]^2 + 0.1 * rnorm(n), c(-Inf, 0.3, 1.5, Inf)),
                    labels = c("in", "middle", "out"))
  factor_fit <- sdr(x = X, y = classes, dimension = 1, method = "refined")
  expect_identical(factor_fit$method, "refined")
  expect_lt(subspace_distance(coef(factor_fit), c(0, 1, 0, 0, 0, 0)), 0.2)
})

test_that("the refined fit and its dimension are the same on every plan", {
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  m <- periodic_model(5, n = 80, p = 4)
  fits <- on_two_plans(function() sdr(x = m$X, y = m$y, B = 19, seed = 7, method = "refined"))
  sequential <- fits$sequential
  parallel <- fits$parallel
  expect_identical(parallel$refinement, sequential$refinement)
  expect_identical(parallel$directions, sequential$directions)
  # The dimension is the kernel fit's, the refinement runs at it.
  expect_identical(sequential$dimension, 1L)
  expect_identical(unique(sequential$refinement$k), 1L)
})

test_that("the settings of the refinement are checked", {
  cases <- list(
    list(list(method = "splines"), "method must be \"refined\" or \"kernel\", not \"splines\""),
    list(list(method = 2), "method must be \"refined\" or \"kernel\", not a double vector"),
    list(list(refine_tol = 0), "refine_tol must be a single number in \\(0, 1\\), not 0"),
    list(list(refine_tol = "a"), "refine_tol must be a single number in \\(0, 1\\)"),
    list(list(refine_iter = 0), "refine_iter must be a whole number of at least 1, not 0"),
    list(list(refine_anchors = 2.5), "refine_anchors must be a whole number of at least 10"))
  for (case in cases) {
    expect_error(do.call(sdr_control, case[[1]]), case[[2]])
    expect_error(do.call(sdr, c(list(x = iris[1:4], y = iris$Sepal.Width), case[[1]])), case[[2]])
  }
  expect_identical(sdr_control()$method, "kernel")
  fit <- sdr(x = iris[1:3], y = iris$Petal.Width, dimension = 1)
  expect_null(fit$refinement)
  expect_match(capture.output(print(fit)), "Method: kernel", all = FALSE)
})
