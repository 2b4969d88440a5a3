# The nulls of the permutation tests hold the predictors fixed: the cells
# of rows alike under a hypothesis, the draws within them, the part of M
# that the predictors' law alone gives, and the tests on predictors that
# are not Gaussian.

test_that("cells are runs of 10 to 19 rows of nearly the same sufficient predictors", {
  # One coordinate: 40 distinct values fall into the four runs of ten
  # consecutive values, whatever the order of the rows.
  set.seed(1)
  u <- sample(40)
  cells <- local_cells(matrix(u))
  expect_identical(tabulate(cells), rep(10L, 4))
  runs <- lapply(split(u, cells), sort)
  expect_setequal(vapply(runs, `[`, 0, 1), c(1, 11, 21, 31))
  expect_true(all(vapply(runs, function(r) all(diff(r) == 1), NA)))
  # Any n and two coordinates: sizes within [10, 19] (one cell below 20
  # rows), and each cell much narrower than the data.
  for (n in c(12L, 20L, 39L, 97L, 1000L)) {
    U <- cbind(rnorm(n), 5 * rnorm(n))
    sizes <- tabulate(local_cells(U))
    if (n < 20L) expect_identical(sizes, n) else expect_true(all(sizes >= 10L & sizes <= 19L))
  }
  U <- cbind(rnorm(1000), 5 * rnorm(1000))
  cells <- local_cells(U)
  width <- function(v) diff(range(v))
  expect_lt(max(tapply(U[, 2], cells, width)), width(U[, 2]) / 4)
  expect_identical(local_cells(U), cells)
})

test_that("a draw permutes the response within the cells, and one cell is the plain permutation", {
  # Class codes are permuted as they are: with codes 1..n the draw is the
  # permutation itself.
  set.seed(2)
  u <- matrix(sample(45))
  cells <- local_cells(u)
  perm <- null_response(null_of(u, as.double(1:45), "classes"))
  expect_identical(sort(perm), as.double(1:45))
  expect_identical(cells[perm], cells)
  expect_gt(sum(perm != 1:45), 30)
  # Without sufficient predictors: what the test of no direction draws.
  single <- null_of(NULL, as.double(1:37), "scores")
  set.seed(3)
  drawn <- null_response(single)
  set.seed(3)
  expect_identical(drawn, as.double(sample.int(37)))
})

test_that("M0 is the mean of M over all the permutations of the response", {
  # n = 5: the 120 permutations averaged by hand, for each kernel.
  set.seed(4)
  X <- matrix(rnorm(15), 5)
  X[, 3] <- rbinom(5, 1, 0.5) + 0.1 * (1:5)
  Z <- whiten(X)$Z
  perms <- as.matrix(expand.grid(rep(list(1:5), 5)))
  perms <- perms[apply(perms, 1, function(r) length(unique(r)) == 5L), ]
  y <- rnorm(5)
  cases <- list(
    central = sdr_kernel("central", 0.7, 1.3, FALSE, 1L),
    classes = sdr_kernel("central", 0.7, class_precision, TRUE, 1L),
    mean = sdr_kernel("mean", 0.7, NA_real_, FALSE, 1L))
  coded <- list(central = normal_scores(y), classes = c(1, 2, 1, 1, 2), mean = centred_scaled(y))
  for (case in names(cases)) {
    kernel <- cases[[case]]
    mean_M <- Reduce(`+`, lapply(seq_len(nrow(perms)), function(i)
      kernel_M(Z, coded[[case]][perms[i, ]], kernel))) / nrow(perms)
    expect_equal(permutation_mean_M(Z, coded[[case]], kernel), mean_M, tolerance = 1e-12,
                 label = case)
  }
})

test_that("a binary or skewed predictor outside the model is no direction", {
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  # The case of a factor (or a log-normal column) beside the Gaussian
  # predictors: its own law gives M a large second eigenvalue, which the
  # ladle counts, while the tests compare it with the same eigenvalue of
  # permuted responses on the same predictors.
  set.seed(5)
  n <- 400
  base <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
  y <- sin(base$x1) + 0.1 * rnorm(n)
  for (kind in c("binary", "lognormal")) {
    d <- base
    d$b <- if (kind == "binary") factor(rbinom(n, 1, 0.3)) else exp(rnorm(n))
    d$y <- y
    fit <- sdr(y ~ ., d, B = 39, seed = 1, method = "kernel")
    expect_identical(fit$dimension, 1L, label = kind)
    # The tests stop at the first that does not reject.
    expect_identical(fit$dimension_tests$k, 0:1, label = kind)
    expect_gt(fit$dimension_tests$p_value[2], 0.05)
    ladle <- sdr(y ~ ., d, B = 39, seed = 1, method = "kernel", rule = "ladle")
    expect_identical(ladle$dimension, 2L, label = kind)
    expect_gt(coordinate_test(fit, "b", B = 39, seed = 2)$p.value, 0.05)
    shown <- capture.output(summary(fit))
    expect_match(shown, "Note: the predictors are far from Gaussian \\(most along b", all = FALSE)
    expect_no_match(shown, "rather than a direction of y")
    expect_match(capture.output(summary(ladle)), "of the eigenvalue of dir2: it may be their shape",
                 all = FALSE)
  }
  gaussian <- sdr(x = as.matrix(base), y = y, B = 39, seed = 1, method = "kernel")
  expect_lt(predictor_shape(gaussian)$ratio, shape_warning_ratio)
  expect_no_match(capture.output(summary(gaussian)), "far from Gaussian")
})

test_that("a null predictor bent on an active one is kept, the active one found", {
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  # x2 depends on x1 through its square: the residuals of x2 regressed
  # linearly on x1 are not independent of x1, and permuting them made
  # x2 matter; the response depends on x1 alone.
  set.seed(6)
  n <- 300
  x1 <- rnorm(n)
  X <- cbind(x1 = x1, x2 = x1^2 + 0.3 * rnorm(n), x3 = rnorm(n))
  fit <- sdr(x = X, y = x1 + 0.5 * sin(2 * x1) + 0.3 * rnorm(n), dimension = 1, method = "kernel")
  table <- drop1(fit, B = 39, seed = 3)
  expect_identical(table["x1", "Pr(>Stat)"], 1 / 40)
  expect_gt(min(table[c("x2", "x3"), "Pr(>Stat)"]), 0.05)
})

test_that("the tests' draws are the same on every plan", {
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  set.seed(7)
  X <- matrix(rnorm(480), 120, dimnames = list(NULL, paste0("x", 1:4)))
  y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.1 * rnorm(120)
  runs <- on_two_plans(function() {
    fit <- sdr(x = X, y = y, B = 19, seed = 4, method = "kernel")
    list(tests = fit$dimension_tests, drop = drop1(fit, B = 19, seed = 5))
  })
  expect_gt(nrow(runs$sequential$tests), 1L)
  expect_identical(runs$parallel, runs$sequential)
})

test_that("the smooth of a null at many rows is the one call's on every plan", {
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  q <- asNamespace("quorvale")
  set.seed(8)
  U <- matrix(rnorm(6000), 3000)
  y <- sin(U[, 1]) + U[, 2]^2 / 4 + 0.3 * rnorm(3000)
  Ut <- U[q$evenly_spaced(3000, 2000L), ]
  Y <- matrix(y[q$evenly_spaced(3000, 2000L)])
  bw <- q$choose_bandwidth(Ut, Y, linear = TRUE)
  whole <- drop(q$kernel_smooth(U, Ut, Y, bw$h, linear = TRUE, ridge = bw$ridge))
  runs <- on_two_plans(function() q$smooth_everywhere(U, Ut, Y, bw))
  expect_identical(runs$sequential, whole)
  expect_identical(runs$parallel, whole)
})
