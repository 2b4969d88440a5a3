# sdr(): the fit from data to directions, its interfaces and its methods.

# Predictors with AR(rho) correlation and a response that depends on them
# through the columns of `basis` only.
correlated_model <- function(n, p, rho, basis, link, seed) {
  set.seed(seed)
  root <- chol(rho^abs(outer(seq_len(p), seq_len(p), "-")))
  X <- matrix(rnorm(n * p), n, p) %*% root
  colnames(X) <- paste0("x", seq_len(p))
  list(X = X, y = link(X %*% basis) + 0.2 * rnorm(n), basis = basis)
}

two_index <- cbind(c(1, 1, 0, 0, 0, 0), c(0, 0, 0, 1, -1, 0)) / sqrt(2)
rational <- function(u) u[, 1] / (0.5 + (u[, 2] + 1.5)^2)

test_that("the fit recovers the directions and the dimension of a two-index model", {
  m <- correlated_model(400, 6, 0.5, two_index, rational, seed = 11)
  expect_identical(sdr(x = m$X, y = m$y, B = 20, seed = 3)$dimension, 2L)
  for (target in c("central", "mean")) {
    fit <- sdr(x = m$X, y = m$y, target = target, dimension = 2)
    expect_lt(subspace_distance(coef(fit), m$basis), 0.4, label = target)
    # Unit columns, named after the predictors, each signed so that y
    # increases along it where its rank correlation with y is clear, and
    # with its largest entry positive elsewhere.
    expect_equal(unname(colSums(fit$directions^2)), rep(1, 6), tolerance = 1e-12)
    rho <- cor(rank(m$y), apply(scale(m$X, scale = FALSE) %*% fit$directions, 2, rank))
    clear <- abs(rho) >= 2 / sqrt(400)
    expect_true(all(rho[clear] > 0))
    expect_true(all(apply(fit$directions[, !clear, drop = FALSE], 2,
                          function(v) v[which.max(abs(v))] > 0)))
    expect_identical(dimnames(fit$directions), list(colnames(m$X), paste0("dir", 1:6)))
    # The two scales describe the same directions: beta is W eta, W W' = Sigma^-1.
    expect_equal(unname(tcrossprod(fit$whitening)), unname(solve(cov(m$X))), tolerance = 1e-10)
    b <- fit$whitening %*% fit$directions_z
    expect_equal(unname(sweep(b, 2, sqrt(colSums(b^2)), `/`)), unname(fit$directions),
                 tolerance = 1e-10)
  }
  # The composite split into blocks gives the same fit up to rounding.
  for (target in c("central", "mean")) {
    one <- sdr(x = m$X, y = m$y, target = target, dimension = 2)
    split <- sdr(x = m$X, y = m$y, target = target, dimension = 2, blocks = 7)
    expect_equal(split$eigenvalues, one$eigenvalues, tolerance = 1e-12, label = target)
    expect_lt(subspace_distance(coef(split), coef(one)), 1e-10)
  }
  # Scaling the predictors alone, without whitening, misses the plane.
  M <- vecMfcn(scale(m$X), m$y, 1 / 6, 1 / var(m$y))
  expect_gt(subspace_distance(eigen(M)$vectors[, 1:2], diag(apply(m$X, 2, sd)) %*% m$basis),
            subspace_distance(coef(fit), m$basis) + 0.3)
})

test_that("shifting and rescaling predictors rescales the directions and nothing else", {
  m <- correlated_model(300, 4, 0.6, two_index[1:4, ], rational, seed = 5)
  scales <- c(1e-3, 1, 250, 7)
  shifted <- sweep(sweep(m$X, 2, scales, `*`), 2, c(1e4, -3, 0, 42), `+`)
  a <- sdr(x = m$X, y = m$y, dimension = 2)
  b <- sdr(x = shifted, y = m$y, dimension = 2)
  # Equal up to rounding (shifts of 1e4 cost digits in the centring), far
  # below the statistical error of the fit.
  expect_equal(b$eigenvalues, a$eigenvalues, tolerance = 1e-7)
  # Direction beta on X is beta / scales on the rescaled predictors.
  expect_lt(subspace_distance(coef(b), coef(a) / scales), 1e-5)
  # The sufficient predictors agree up to scale, and are uncorrelated.
  expect_equal(abs(cor(predict(a), predict(b))), diag(2), tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the formula and x/y interfaces give the same fit, with factors coded as lm", {
  set.seed(2)
  df <- data.frame(u = rnorm(120), g = factor(sample(c("lo", "mid", "hi"), 120, TRUE)),
                   v = rnorm(120))
  df$y <- df$u + (df$g == "hi") + sin(df$v) + rnorm(120, sd = 0.3)
  f <- sdr(y ~ ., data = df, dimension = 2)
  g <- sdr(x = df[c("u", "g", "v")], y = df$y, dimension = 2)
  expect_identical(f$directions, g$directions)
  expect_identical(f$eigenvalues, g$eigenvalues)
  lm_coding <- model.matrix(lm(y ~ ., data = df))[, -1]
  expect_identical(unname(f$x), unname(lm_coding))
  expect_identical(colnames(f$x), colnames(lm_coding))
  # Without an intercept in the formula the coding is still lm's with one
  # (a full set of dummies would be collinear once centred).
  expect_identical(sdr(y ~ u + g + v - 1, data = df, dimension = 2)$directions, f$directions)
  expect_identical(format(f$call), "sdr(formula = y ~ ., data = df, dimension = 2)")

  # predict: the training rows, and new rows through the same coding.
  expect_equal(predict(f, newdata = df), predict(f))
  new <- data.frame(u = c(0.5, -1), g = factor(c("mid", "lo"), levels = c("mid", "lo")),
                    v = c(2, 0))
  by_hand <- cbind(new$u, new$g == "lo", new$g == "mid", new$v)  # levels hi < lo < mid
  want <- sweep(by_hand, 2, colMeans(lm_coding)) %*% coef(f, 2)
  expect_equal(predict(f, new, k = 2), want, ignore_attr = TRUE)
  expect_identical(dim(predict(f, new, k = 0)), c(2L, 0L))
  # A numeric matrix without names, and its new rows as a matrix.
  h <- sdr(x = unname(as.matrix(df[c("u", "v")])), y = df$y, dimension = 1)
  expect_identical(rownames(h$directions), c("x1", "x2"))
  expect_equal(predict(h, cbind(1, 2)), (c(1, 2) - colMeans(df[c("u", "v")])) %*% coef(h),
               ignore_attr = TRUE)
})

test_that("fit = FALSE gives the problem the fit estimates", {
  problem <- sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, dimension = 1, fit = FALSE)
  fit <- sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, dimension = 1)
  expect_s3_class(problem, "sdr_problem")
  expect_identical(problem[c("x", "y", "means", "whitening", "kernel")],
                   list(x = fit$x, y = fit$y, means = fit$means, whitening = fit$whitening,
                        kernel = fit$kernel))
  expect_equal(problem$Z, sweep(fit$x, 2L, fit$means) %*% fit$whitening, ignore_attr = TRUE)
  expect_match(capture.output(print(problem)), "Dimension 1, given", all = FALSE)
})

test_that("rows with missing values are dropped and counted, and come back with na.exclude", {
  m <- correlated_model(150, 3, 0.3, cbind(c(1, 0, 1)), function(u) u^2, seed = 8)
  df <- data.frame(m$X, y = m$y)
  df$x2[c(4, 90)] <- NA
  df$y[17] <- NA
  fit <- sdr(y ~ ., data = df, dimension = 1)
  expect_identical(c(fit$n, fit$n_dropped), c(147L, 3L))
  expect_identical(fit$directions, sdr(y ~ ., data = df[-c(4, 17, 90), ], dimension = 1)$directions)
  expect_match(capture.output(print(fit)), "n = 147 rows used, 3 dropped for missing values",
               all = FALSE, fixed = TRUE)
  ex <- sdr(y ~ ., data = df, dimension = 1, na.action = na.exclude)
  expect_identical(which(is.na(predict(ex))), c(4L, 17L, 90L))
  expect_identical(nrow(sdr(y ~ ., data = df, subset = x1 > 0, dimension = 1)$x),
                   sum(df$x1 > 0 & complete.cases(df)))
})

test_that("a factor response gives the class-indicator kernel whatever the order of the levels", {
  X <- as.matrix(iris[1:4])
  fit <- sdr(x = X, y = iris$Species, dimension = 2, method = "kernel")
  flipped <- factor(iris$Species, levels = rev(levels(iris$Species)))
  spread <- factor(iris$Species, levels = c("virginica", "zzz", "setosa", "versicolor"))
  for (y in list(flipped, spread)) {
    other <- sdr(x = X, y = y, dimension = 2, method = "kernel")
    expect_identical(other$M, fit$M)
    expect_identical(other$directions, fit$directions)
  }
  # M is that of the kernel exp(-theta |z_i - z_j|^2 / 2) within a class, 0 across.
  Z <- sweep(X, 2, colMeans(X)) %*% fit$whitening
  same <- outer(iris$Species, iris$Species, "==")
  A <- exp(-fit$theta * as.matrix(dist(Z))^2 / 2) * same
  expect_equal(fit$M, IplusMnorm(Z, A, fit$theta), tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(sdr(x = X, y = iris$Species, target = "mean"), "use target = \"central\"")
})

test_that("the central fit depends on a numeric response only through its order", {
  m <- correlated_model(200, 4, 0.5, two_index[1:4, ], rational, seed = 17)
  a <- sdr(x = m$X, y = m$y, dimension = 2)
  # A one-to-one increasing transform has the same central subspace and the
  # same normal scores, whatever its scale or skew.
  b <- sdr(x = m$X, y = exp(3 * m$y) + 1e6, dimension = 2)
  expect_identical(b$M, a$M)
  expect_identical(a$kernel_y, qnorm(rank(m$y) / 201))
  expect_equal(a$theta_y, 1 / var(a$kernel_y))
  # Tied values share a score, so their pairs weigh as equal responses.
  tied <- sdr(x = m$X, y = round(m$y, 1), dimension = 2)
  same <- outer(round(m$y, 1), round(m$y, 1), `==`)
  expect_true(all(outer(tied$kernel_y, tied$kernel_y, `==`) == same))
  # The mean target keeps the values: there the kernel is weighed by them.
  expect_equal(sdr(x = m$X, y = m$y, target = "mean", dimension = 2)$kernel_y,
               (m$y - mean(m$y)) / sd(m$y))
})

test_that("bad data and arguments are refused with a message naming them", {
  set.seed(4)
  df <- data.frame(a = rnorm(30), b = rnorm(30), k = 5, y = rnorm(30))
  df$c <- df$a - 2 * df$b
  df$a2 <- df$a * 1e6
  bad <- list(
    list(quote(sdr(y ~ a + b + c, data = df)),
         "^collinear predictors: c \\(a linear combination of a, b\\)$"),
    list(quote(sdr(y ~ a + a2 + b, data = df)), "^collinear predictors: a2 \\(a linear combination of a\\)$"),
    list(quote(sdr(y ~ a + k + b, data = df)), "^predictors with zero variance: k$"),
    list(quote(sdr(~ a + b, data = df)), "^formula must have a response"),
    list(quote(sdr(x = df[1:3, 1:2], y = df$y[1:3])), "more than p \\+ 1 = 3 rows"),
    list(quote(sdr(x = df[1:2], y = df$y[-1])), "^y must have one value per row of x \\(30\\), not 29$"),
    list(quote(sdr(x = "a", y = 1)), "^x must be a numeric matrix or a data frame, not a character vector"),
    list(quote(sdr(x = df[1:2], y = as.Date("2020-01-01") + 1:30)), "^y must be a numeric vector or a factor, not a Date"),
    list(quote(sdr(y ~ a + b, data = df, theta = -1)), "^theta must be NULL or a single positive number, not -1$"),
    list(quote(sdr(y ~ a + b, data = df, theta_y = "1")), "^theta_y must be NULL or a single positive"),
    list(quote(sdr(y ~ a + b, data = df, dimension = 3)), "^dimension must be NULL or a whole number from 0 to 2, not 3$"),
    list(quote(sdr(y ~ a + b, data = df, B = 1)), "^B must be a whole number of at least 2, not 1$"),
    list(quote(sdr(y ~ a + b, data = df, seed = 1.5)), "^seed must be a whole number"),
    list(quote(sdr(y ~ a + b, data = transform(df, y = 1))), "^the response is constant$"),
    list(quote(coef(sdr(y ~ a + b, data = df, dimension = 1), k = 3)), "^k must be a whole number from 0 to 2, not 3$")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], label = deparse(b[[1]]))
})

test_that("tuning widens theta where the default kernel is too wide for a periodic link", {
  m <- correlated_model(300, 4, 0.5, cbind(c(1, 1, 0, 0) / sqrt(2)), function(u) sin(2 * u),
                        seed = 3)
  default <- sdr(x = m$X, y = m$y, dimension = 1, method = "kernel")
  tuned <- sdr(x = m$X, y = m$y, dimension = 1, tune = TRUE, B = 10, seed = 1, method = "kernel")
  expect_gt(subspace_distance(coef(default), m$basis), 0.8)
  expect_lt(subspace_distance(coef(tuned), m$basis), 0.3)
  expect_gt(tuned$theta, default$theta)
  expect_identical(tuned$tuning$theta[tuned$tuning$chosen], tuned$theta)
  # theta_y is tuned only where it is a precision on a numeric response.
  for (fit in list(sdr(x = m$X, y = m$y, target = "mean", dimension = 1, tune = TRUE, B = 3),
                   sdr(x = m$X, y = factor(m$y > 0), dimension = 1, tune = TRUE, B = 3)))
    expect_identical(length(unique(fit$tuning$theta_y)), 1L)
})

test_that("the tuning score is the leave-one-out error of a kernel smoother", {
  # Over 1024 rows the kernel is formed in blocks of rows; the score must
  # match the smoother written out one row at a time.
  set.seed(8)
  n <- 1100
  U <- matrix(rnorm(2 * n), n, 2)
  U[1, ] <- c(40, 40)   # no neighbour within reach: predicted by the others' mean
  T <- cbind(U[, 1] + rnorm(n) > 0, U[, 2] > 0.5) * 1
  h <- n^(-1 / 6)
  by_row <- vapply(seq_len(n), function(i) {
    w <- exp(-colSums((t(U[-i, ]) - U[i, ])^2) / (2 * h^2))
    fitted <- if (sum(w) > 0) colSums(w * T[-i, ]) / sum(w) else colMeans(T[-i, ])
    sum((fitted - T[i, ])^2)
  }, 0)
  expect_equal(quorvale:::loo_error(U, T), sum(by_row) / (2 * n), tolerance = 1e-12)
  # The central target predicts the indicators at the deciles of y, or of
  # each class; the mean target y itself.
  y <- c(5, 1, 4, 2, 3, 3, 9, 8, 7, 6)
  expect_identical(quorvale:::tuning_targets(y, "central", FALSE),
                   outer(y, 1:8, `<=`) * 1)
  expect_identical(quorvale:::tuning_targets(c(rep(2, 19), 0), "central", FALSE),
                   matrix(c(rep(0, 19), 1)))
  expect_identical(dim(quorvale:::tuning_targets(c(1, 2, 1, 3), "central", TRUE)), c(4L, 3L))
  expect_identical(quorvale:::tuning_targets(y, "mean", FALSE), matrix(y))
})

test_that("a response independent of the predictors has dimension 0", {
  # The ladle alone puts a flat spectrum of noise at one direction; the
  # permutation test of no direction does not reject here.
  set.seed(21)
  X <- matrix(rnorm(200 * 5), 200, 5)
  null <- sdr(x = X, y = rnorm(200), B = 39, seed = 2)
  expect_identical(null$dimension, 0L)
  expect_gt(null$permutation$p_value, 0.05)
  Z <- sweep(X, 2, colMeans(X)) %*% null$whitening
  M0 <- permutation_mean_M(Z, null$kernel_y, null$kernel)
  expect_equal(null$permutation$statistic, eigen(null$M - M0)$values[1], tolerance = 1e-12)
  # With a signal no permutation reaches the observed eigenvalue.
  signal <- sdr(x = X, y = X[, 1] + X[, 2] + 0.5 * rnorm(200), B = 39, seed = 2,
                method = "kernel")
  expect_identical(signal$dimension, 1L)
  expect_identical(signal$permutation$p_value, 1 / 40)
  # The p-value counts the data among the permutations of y, each less
  # the same M0.
  perms <- lapply(1:9, function(i) sample.int(200))
  by_hand <- vapply(perms, function(perm)
    eigen(vecMfcn(Z, null$kernel_y[perm], null$theta, null$theta_y) - M0)$values[1], 0)
  estimator <- function(Z, y) vecMfcn(Z, y, null$theta, null$theta_y)
  observed <- null$permutation$statistic
  test <- quorvale:::permutation_test(observed, vapply(perms, function(perm)
    quorvale:::permuted_statistic(perm, Z, null$kernel_y, estimator, M0), 0), 1)
  expect_equal(test$p_value, (1 + sum(by_hand >= observed)) / 10)
  # Fewer than 19 permutations cannot reject at 5 %.
  expect_warning(small <- sdr(x = X, y = signal$y, B = 5, seed = 1), "take B >= 19")
  expect_identical(small$dimension, 0L)
})

test_that("the bootstrap gives the same result on every plan", {
  skip_if(under_memcheck(), "multi-process plans under valgrind")
  skip_if_not_installed("future")
  m <- correlated_model(120, 4, 0.5, two_index[1:4, ], rational, seed = 9)
  fits <- on_two_plans(function() sdr(x = m$X, y = m$y, tune = TRUE, B = 19, seed = 42))
  sequential <- fits$sequential
  parallel <- fits$parallel
  expect_identical(parallel$criterion, sequential$criterion)
  expect_identical(parallel$permutation, sequential$permutation)
  expect_identical(parallel$tuning, sequential$tuning)
  expect_identical(parallel$directions, sequential$directions)
  # The seed decides: another seed gives other replicates.
  expect_false(identical(sdr(x = m$X, y = m$y, B = 19, seed = 43)$criterion$bootstrap,
                         sequential$criterion$bootstrap))
})

test_that("the bootstrap reports one progress step per replicate and per permutation", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  # B replicates, and B draws for each test that may run: of no direction
  # and of d = 1 (kmax = 2 for p = 3; a test that did not run is counted
  # when the dimension is known).  With the composite split into tasks too:
  # the tasks add no steps.  Tuning adds a first pass of replicates at the
  # centre of its grid.
  for (case in list(list(blocks = 1, tune = FALSE, steps = 57),
                    list(blocks = 7, tune = FALSE, steps = 57),
                    list(blocks = 1, tune = TRUE, steps = 76))) {
    steps <- 0
    withCallingHandlers(
      sdr(mpg ~ wt + hp + qsec, data = mtcars, B = 19, seed = 1, blocks = case$blocks,
          tune = case$tune, method = "kernel"),
      progression = function(cond) if (identical(cond$type, "update")) steps <<- steps + cond$amount)
    expect_identical(steps, case$steps, label = paste("blocks =", case$blocks, "tune =", case$tune))
  }
})

test_that("print, summary and plot show a fit", {
  fit <- sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, B = 19, seed = 1, tune = TRUE,
             method = "kernel")
  out <- capture.output(res <- withVisible(print(fit)))
  expect_false(res$visible)
  expect_match(out, paste0("Dimension: [1-9] \\(permutation test of no direction p = 0.05, ",
                           "then the tests of each dimension; B = 19\\)"), all = FALSE)
  expect_match(out, "42 dropped", all = FALSE)
  # The summary holds numbers and tables; its print method writes them out.
  numbers <- summary(fit)
  expect_identical(numbers[c("n", "n_dropped", "dimension", "decided_by", "B")],
                   list(n = nobs(fit), n_dropped = sum(!complete.cases(airquality[1:4])),
                        dimension = fit$dimension, decided_by = "sequential", B = 19L))
  expect_identical(numbers$permutation, fit$permutation)
  expect_identical(numbers$tuning, fit$tuning)
  s <- capture.output(print(numbers))
  expect_match(s, "Ladle criterion", all = FALSE)
  expect_match(s, "Permutation test of no direction", all = FALSE)
  expect_match(s, "Tuning", all = FALSE)
  expect_match(s, "whitened scale", all = FALSE)
  expect_identical(fit$tuning$theta[fit$tuning$chosen], fit$theta)
  classes <- sdr(x = iris[1:4], y = iris$Species, dimension = 2)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (f in list(fit, classes, sdr(x = iris[1], y = iris$Species, dimension = 1))) {
    expect_identical(plot(f), f)
  }
})
