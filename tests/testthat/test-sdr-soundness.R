# sdr() at any scale, honest about what it does not take, and free of side
# effects.

scale_model <- function(n = 80, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  X[, 3] <- X[, 3] + 0.6 * X[, 1]
  list(X = X, y = X[, 1] + 0.5 * X[, 2]^2 + rnorm(n, sd = 0.2))
}

test_that("a predictor's unit never matters, down to 10^-150 and up to 10^150", {
  m <- scale_model()
  subspace <- function(fit, s) {
    B <- sweep(coef(fit), 1, s, `*`)      # back to the directions of m$X
    tcrossprod(qr.Q(qr(sweep(B, 2, apply(abs(B), 2, max), `/`))))
  }
  cases <- c(lapply(1:3, function(j) replace(rep(1, 3), j, 1e150)),
             lapply(1:3, function(j) replace(rep(1, 3), j, 1e-150)),
             list(c(1e150, 1e-150, 1e150), c(1e-150, 1e150, 1e-150)))
  # Rescaling changes Z by rounding (some 1e-15).  The kernel fit is a
  # smooth function of Z: equal to 1e-13.  The refined fit is too while its
  # path is the same; a stopping rule or a bisection of the bandwidth that
  # sits within rounding of its threshold would take one step more or less,
  # which moves the end by up to the stopping tolerance refine_tol.
  tolerances <- c(kernel = 1e-13, refined = 10 * sdr_control()$refine_tol)
  for (method in names(tolerances)) {
    tol <- tolerances[[method]]
    reference <- sdr(x = m$X, y = m$y, dimension = 2, method = method)
    expect_identical(reference$method, method)
    for (s in cases) {
      fit <- sdr(x = sweep(m$X, 2, s, `*`), y = m$y, dimension = 2, method = method)
      label <- paste(method, paste(format(s), collapse = " "))
      expect_equal(fit$M, reference$M, tolerance = tol, label = label)
      expect_equal(fit$kernel_M, reference$kernel_M, tolerance = 1e-13, label = label)
      expect_equal(fit$eigenvalues, reference$eigenvalues, tolerance = tol, label = label)
      expect_lt(max(abs(subspace(fit, s) - subspace(reference, rep(1, 3)))), tol, label = label)
      expect_true(all(is.finite(predict(fit))), label = label)
      expect_equal(colSums(coef(fit)^2), c(dir1 = 1, dir2 = 1), tolerance = 1e-14, label = label)
    }
    # A large or tiny response for the mean target: its coding is scale-free.
    for (f in c(1e160, 1e-200))
      expect_equal(sdr(x = m$X, y = m$y * f, target = "mean", dimension = 2, method = method)$M,
                   sdr(x = m$X, y = m$y, target = "mean", dimension = 2, method = method)$M,
                   tolerance = tol)
  }
  wild <- replace(m$y, 1, 1e300)
  expect_gt(sdr(x = m$X, y = wild, target = "mean", dimension = 1)$eigenvalues[1], 0)
})

test_that("nearly collinear predictors are whitened to the condition of X, not its square", {
  # x2 differs from x1 by 1e-6 of its spread: the standardised columns have
  # a condition near 1e6, their cross-product near 1e12.  Whitened, the
  # columns must be orthonormal to rounding and (X - means) W must be Z.
  set.seed(3)
  n <- 500
  x1 <- rnorm(n)
  X <- cbind(x1 = x1, x2 = x1 + 1e-6 * rnorm(n), x3 = rnorm(n))
  w <- quorvale:::whiten(X)
  expect_lt(max(abs(crossprod(w$Z) / (n - 1) - diag(3))), 1e-13)
  expect_lt(max(abs(sweep(X, 2L, w$means) %*% w$whitening - w$Z)), 1e-8)
})

test_that("what sdr() does not take is refused, or said", {
  m <- scale_model()
  d <- data.frame(m$X, y = m$y, w = 1)
  refused <- list(
    list(quote(sdr(y ~ x1 + x2, data = d, weights = w)), "^weights are not supported"),
    list(quote(sdr(x = m$X, y = m$y, offset = m$y)), "^offset is not supported"),
    list(quote(sdr(y ~ x1 + x2 + offset(x3), data = d)), "^offset terms are not supported: offset\\(x3\\)"),
    list(quote(sdr(y ~ x1 + x2, data = d, tuen = TRUE)), "^unknown argument tuen: sdr\\(\\) takes"),
    list(quote(sdr(y ~ x1 + x2, data = d, B = 10, control = sdr_control())),
         "^B given by name beside control"),
    list(quote(sdr(y ~ x1 + x2, data = d, control = list(B = 10))), "^control must be NULL or made by sdr_control"),
    list(quote(sdr(y ~ x1 + x2, data = d, B = 1e9)), "^B = 1000000000 is too large: .* take B <= [0-9]+$"),
    list(quote(sdr(y ~ x1 + x2, data = d, blocks = 7.0000001)), "7.0000001 is not: the nearest allowed values are 7 and 13"),
    list(quote(sdr_control(level = 2)), "^level must be a single number in \\(0, 1\\), not 2$"),
    list(quote(sdr_control(theta_factors = c(0.5, 2))), "^theta_factors must be distinct positive numbers including 1"),
    list(quote(sdr(x = replace(m$X, TRUE, m$X * 1e-310), y = m$y)),
         "^the whitening of x1, x2, x3 overflows: their scale \\(about .*\\) is too small")
  )
  for (r in refused) expect_error(eval(r[[1]]), r[[2]], label = deparse(r[[1]]))
  # Settings of sdr_control() also pass through sdr() by name.
  expect_identical(sdr(y ~ x1 + x2, data = d, B = 19, seed = 1, level = 0.1)$control,
                   sdr_control(B = 19, seed = 1, level = 0.1))

  # Duplicated names are made unique, so every column is used.
  Xd <- m$X
  colnames(Xd) <- c("a", "b", "b")
  expect_message(fit <- sdr(x = Xd, y = m$y, dimension = 1), "b -> b.1")
  expect_identical(colnames(fit$x), c("a", "b", "b.1"))
  expect_equal(fit$M, sdr(x = m$X, y = m$y, dimension = 1)$M, ignore_attr = TRUE)

  # integer64 columns through their numbers, as the low-level functions take them.
  skip_if_not_installed("bit64")
  Xi <- round(m$X * 1000)
  di <- as.data.frame(Xi)
  di$x2 <- bit64::as.integer64(di$x2)
  fit <- sdr(x = di, y = m$y, dimension = 1)
  expect_identical(fit$M, sdr(x = Xi, y = m$y, dimension = 1)$M)
  expect_identical(predict(fit, di), predict(fit))
})

test_that("the methods say what is wrong with their arguments", {
  m <- scale_model()
  fit <- sdr(y ~ ., data = data.frame(m$X, y = m$y), dimension = 2)
  new <- data.frame(x1 = "a", x2 = 1, x3 = 2)
  expect_error(predict(fit, new), "^newdata does not match the fit: variable 'x1' was fitted with type \"numeric\" but type \"character\" was supplied")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(fit, which = 99), "^which must hold panel numbers among 1, 2, 3 for this fit, not 99$")
})

test_that("a fit with a seed leaves the caller's random numbers as they were", {
  m <- scale_model()
  set.seed(9)
  before <- .Random.seed
  fit <- sdr(x = m$X, y = m$y, B = 19, seed = 1, tune = TRUE)
  expect_identical(.Random.seed, before)
  expect_identical(sdr(x = m$X, y = m$y, B = 19, seed = 1, tune = TRUE)$criterion, fit$criterion)
  # Without one the session's stream is the source, and moves on.
  sdr(x = m$X, y = m$y, B = 19)
  expect_false(identical(.Random.seed, before))
})
