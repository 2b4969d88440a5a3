# Which predictors matter and how well the directions are known: the
# standardised directions, the marginal coordinate tests, the bootstrap
# standard errors, and the tests of each dimension.

# A single-index model in a, b with a predictor in large units and a null
# one: y = sin(big / 1e6) + a^2 / 2 + noise.
planted <- function(n = 300, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(4 * n), n, dimnames = list(NULL, c("big", "a", "b", "null")))
  X[, "big"] <- X[, "big"] * 1e6
  list(X = X, y = sin(X[, "big"] / 1e6) + X[, "a"]^2 / 2 + 0.2 * rnorm(n))
}

test_that("standardised directions are the directions per standard deviation", {
  m <- planted()
  fit <- sdr(x = m$X, y = m$y, dimension = 2)
  sds <- apply(m$X, 2, sd)
  by_hand <- sweep(coef(fit), 1, sds, `*`)
  by_hand <- sweep(by_hand, 2, sqrt(colSums(by_hand^2)), `/`)
  expect_equal(standardised_directions(fit), by_hand, tolerance = 1e-12)
  # The original scale prints big as 0.000; per standard deviation it is
  # as large as the others, and rescaling a predictor changes nothing.
  expect_lt(max(abs(coef(fit)["big", ])), 1e-4)
  expect_gt(max(abs(standardised_directions(fit)["big", ])), 0.3)
  X <- m$X
  X[, "big"] <- X[, "big"] / 1e6
  unscaled <- sdr(x = X, y = m$y, dimension = 2)
  expect_equal(standardised_directions(unscaled), standardised_directions(fit),
               tolerance = 1e-6)
})

test_that("the coordinate test rejects a planted predictor and keeps a null one", {
  m <- planted(200)
  fit <- sdr(x = m$X, y = m$y, dimension = 2)
  # Its statistic does not depend on the whitening chosen: z' = Q'z for an
  # orthogonal Q has whitening W Q and matrix Q'MQ.
  Q <- qr.Q(qr(matrix(rnorm(16), 4)))
  for (cols in list(1L, c(2L, 4L)))
    expect_equal(coordinate_statistic(crossprod(Q, fit$M %*% Q),
                                      coordinate_basis(fit$whitening %*% Q, cols)),
                 coordinate_statistic(fit$M, coordinate_basis(fit$whitening, cols)),
                 tolerance = 1e-12)
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  planted_test <- coordinate_test(fit, "big", B = 39, seed = 1)
  expect_s3_class(planted_test, "htest")
  expect_identical(planted_test$p.value, 1 / 40)
  expect_gt(coordinate_test(fit, "null", B = 39, seed = 1)$p.value, 0.05)
  # The same test by name, number or logical; the same permutations give the
  # same p-values in drop1.
  expect_identical(coordinate_test(fit, 4, B = 39, seed = 1)$statistic,
                   coordinate_test(fit, c(FALSE, FALSE, FALSE, TRUE), B = 39, seed = 1)$statistic)
  table <- drop1(fit, B = 39, seed = 1)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), colnames(m$X))
  expect_identical(table["big", "Pr(>Stat)"], 1 / 40)
  expect_identical(table["null", "Statistic"], unname(coordinate_test(fit, "null")$statistic))
})

test_that("drop1 drops a factor's columns together", {
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  set.seed(3)
  df <- data.frame(u = rnorm(150), g = factor(sample(c("lo", "mid", "hi"), 150, TRUE)),
                   v = rnorm(150))
  df$y <- df$u + 2 * (df$g == "hi") + 0.3 * rnorm(150)
  fit <- sdr(y ~ u + g + v, data = df, dimension = 1)
  table <- drop1(fit, B = 19, seed = 2)
  expect_identical(rownames(table), c("u", "g", "v"))
  expect_identical(table$Df, c(1L, 2L, 1L))
  expect_identical(coordinate_test(fit, "g", B = 19, seed = 2)$data.name, "glo, gmid")
})

test_that("bootstrap replicates are rotated onto the fit's subspace", {
  # Procrustes: a rotated and reflected copy of V comes back as V, and for
  # any basis A, V'(A R) is symmetric positive semi-definite.
  set.seed(4)
  V <- qr.Q(qr(matrix(rnorm(10), 5)))
  Q <- matrix(c(cos(1), sin(1), sin(1), -cos(1)), 2)
  expect_equal(procrustes(V %*% Q, V), V, tolerance = 1e-12)
  A <- qr.Q(qr(matrix(rnorm(10), 5)))
  S <- crossprod(V, procrustes(A, V))
  expect_equal(S, t(S), tolerance = 1e-12)
  expect_true(all(eigen(S, symmetric = TRUE)$values >= -1e-12))

  # Replicates that are the fit's own subspace in other bases align onto
  # its directions exactly: no spread, intervals of zero width.
  skip_if(under_memcheck(), "the bootstrap of a fit exercises R code only")
  m <- planted()
  fit <- sdr(x = m$X, y = m$y, B = 19, seed = 1, method = "kernel")
  k <- fit$dimension
  expect_identical(length(fit$bootstrap), 19L)
  own <- fit$directions_z
  fit$bootstrap <- lapply(1:5, function(b) {
    turn <- qr.Q(qr(matrix(rnorm(k * k), k)))
    cbind(own[, seq_len(k)] %*% turn, own[, -seq_len(k), drop = FALSE])
  })
  expect_equal(unname(vcov(fit)), matrix(0, 4 * k, 4 * k), tolerance = 1e-12)
  ci <- confint(fit, scale = "standardised")
  expect_equal(ci[, 1], as.vector(standardised_directions(fit)), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(rownames(ci)[1:2], c("big:dir1", "a:dir1"))
})

test_that("the inference functions reject bad arguments by name", {
  m <- planted(100)
  given <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  expect_error(coordinate_test(lm(m$y ~ m$X), "a"), "object must be a fit of sdr\\(\\), not a lm object")
  expect_error(coordinate_test(given, "z"), "predictors: z is neither a column")
  expect_error(coordinate_test(given, 5), "column numbers from 1 to 4")
  expect_error(coordinate_test(given, "a", B = 0), "B must be a whole number")
  expect_error(drop1(given, scope = "z"), "scope has terms that are not in the fit: z")
  expect_error(vcov(given), "no bootstrap replicates")
  expect_error(standardised_directions(given, k = 5), "k must be a whole number from 0 to 4")
  expect_error(sdr(x = m$X, y = m$y, control = sdr_control(kmax = 5)),
               "kmax must be NULL or a whole number from 1 to p = 4, not 5")
  expect_error(sdr_control(kmax = 0), "kmax must be a whole number of at least 1, not 0")
  expect_error(sdr(x = m$X, y = m$y, rule = "aic"),
               "rule must be \"ladle\" or \"sequential\", not \"aic\"")
  expect_error(confint(given, level = 2), "level must be a single number between 0 and 1")
})

test_that("each dimension has its test, up to kmax = p, and one predictor is tested too", {
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  set.seed(5)
  X <- matrix(rnorm(600), 300, dimnames = list(NULL, c("u", "v")))
  y <- X[, "u"] + X[, "v"]^2 + 0.2 * rnorm(300)
  # With p = 2 the default kmax is 1: two directions need kmax = p.
  one <- sdr(x = X, y = y, B = 39, seed = 1)
  both <- sdr(x = X, y = y, B = 39, seed = 1, kmax = 2)
  expect_identical(c(one$dimension, both$dimension), c(1L, 2L))
  expect_identical(both$dimension_tests$k, 0:1)
  expect_lte(max(both$dimension_tests$p_value), 1 / 40)
  expect_match(capture.output(both), "then the tests of each dimension", all = FALSE)
  # The ladle weighs k = 1 only; with kmax = p the test of d = 1 decides.
  expect_identical(sdr(x = X, y = y, B = 39, seed = 1, rule = "ladle")$dimension, 1L)
  ladle <- sdr(x = X, y = y, B = 39, seed = 1, rule = "ladle", kmax = 2)
  expect_identical(ladle$dimension, 2L)
  expect_match(capture.output(ladle), "then the test of d = 1", all = FALSE)
  # The test at k = 0 is the test of no direction.
  expect_identical(both$dimension_tests$p_value[1], both$permutation$p_value)
  # A single predictor: the test of no direction says 0 or 1.
  active <- sdr(x = X[, "u", drop = FALSE], y = y, B = 39, seed = 1)
  null <- sdr(x = X[, "u", drop = FALSE], y = rnorm(300), B = 39, seed = 1)
  expect_identical(c(active$dimension, null$dimension), c(1L, 0L))
  expect_no_match(capture.output(active), "given")

  # A single-index model in three predictors: the tests say 1, and stop
  # at the first that does not reject.
  m <- planted()
  a <- m$X[, "a"]
  fit <- sdr(x = m$X[, -1], y = a + 0.5 * sin(2 * a) + 0.3 * rnorm(300), B = 39, seed = 2)
  expect_identical(fit$dimension, 1L)
  expect_identical(fit$dimension_tests$k, 0:1)
  expect_match(capture.output(summary(fit)), "Tests of each dimension", all = FALSE)
})

test_that("a refined fit is tested through the kernel matrix on its own nulls and has no bootstrap errors", {
  skip_if(under_memcheck(), "permutation tests exercise R code only")
  m <- planted(200)
  kernel <- sdr(x = m$X, y = m$y, B = 39, seed = 3, method = "kernel")
  refined <- sdr(x = m$X, y = m$y, B = 39, seed = 3, method = "refined")
  expect_identical(refined$method, "refined")
  # Its M is the refined one; the kernel fit's is kept, and the test of no
  # direction, the ladle and the tests of each dimension are read from it.
  expect_false(isTRUE(all.equal(refined$M, kernel$M)))
  expect_identical(refined$kernel_M, kernel$M)
  expect_identical(kernel$kernel_M, kernel$M)
  expect_identical(refined[c("permutation", "criterion", "dimension_tests", "bootstrap")],
                   kernel[c("permutation", "criterion", "dimension_tests", "bootstrap")])
  # The coordinate tests read the kernel fit's M, so the statistics are
  # the kernel fit's; their nulls start from the refined fit's directions.
  for (cols in list("null", c("big", "a"))) {
    own <- coordinate_test(refined, cols, B = 39, seed = 1)
    expect_identical(own$statistic, coordinate_test(kernel, cols, B = 39, seed = 1)$statistic)
  }
  expect_gt(coordinate_test(refined, "null", B = 39, seed = 1)$p.value, 0.05)
  expect_identical(coordinate_test(refined, "big", B = 39, seed = 1)$p.value, 1 / 40)
  # The kernel fit's replicates do not describe the refined directions.
  for (f in list(vcov, confint))
    expect_error(f(refined), "the refined fit has no bootstrap standard errors")
  expect_length(vcov(kernel), (4 * kernel$dimension)^2)
  shown <- capture.output(summary(refined))
  expect_match(shown, "no standard errors: the bootstrap replicates are of the kernel fit",
               all = FALSE)
  expect_match(shown, "largest eigenvalue of the kernel fit's M", all = FALSE)
  expect_false(any(grepl("^se", colnames(summary(refined)$table))))
  expect_true(any(grepl("^se", colnames(summary(kernel)$table))))
})
