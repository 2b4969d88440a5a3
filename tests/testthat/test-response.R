# Predictions of the response from the sufficient predictors.

smooth_model <- function(n, seed) {
  set.seed(seed)
  X <- matrix(rnorm(4 * n), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  list(X = X, truth = sin(X[, 1]) + 0.5 * X[, 2]^2)
}

test_that("the response is predicted close to a known smooth function", {
  skip_if(under_memcheck())
  train <- smooth_model(300, seed = 1)
  y <- train$truth + 0.2 * rnorm(300)
  new <- smooth_model(400, seed = 2)
  fit <- sdr(x = train$X, y = y, dimension = 2)
  pred <- predict(fit, new$X, type = "response")
  expect_identical(length(pred), 400L)
  # The error against the truth: far below that of the mean (the variance
  # of the truth, about 0.9), and of the order of the noise variance 0.04.
  error <- mean((pred - new$truth)^2)
  expect_lt(error, 0.1)
  expect_lt(error, 0.15 * var(new$truth))
  # One direction misses the quadratic part: worse; none predicts the mean.
  expect_gt(mean((predict(fit, new$X, k = 1, type = "response") - new$truth)^2), 3 * error)
  expect_equal(unname(predict(fit, new$X, k = 0, type = "response")), rep(mean(y), 400))
  # On the training rows the predictions are the fitted values, NA where a
  # predictor is missing.
  expect_equal(predict(fit, type = "response"), fitted(fit))
  expect_equal(predict(fit, train$X[1:5, ], type = "response"), fitted(fit)[1:5],
               ignore_attr = TRUE)
  holed <- new$X[1:3, ]
  holed[2, 3] <- NA
  expect_identical(unname(is.na(predict(fit, holed, type = "response"))), c(FALSE, TRUE, FALSE))
  expect_error(predict(fit, new$X, type = "prob"), "factor response")
  # mgcv's smooth gets as close.
  skip_if_not_installed("mgcv")
  gam <- predict(fit, new$X, type = "response", smoother = "gam")
  expect_lt(mean((gam - new$truth)^2), 0.1)
  expect_error(predict(fit, new$X, type = "response", smoother = "loess"), "smoother must be")
  # The fit's own setting is the default of predict, fitted and residuals.
  set_gam <- sdr(x = train$X, y = y, dimension = 2, smoother = "gam")
  expect_identical(predict(set_gam, new$X, type = "response"), gam)
  expect_equal(fitted(set_gam), predict(fit, type = "response", smoother = "gam"))
})

test_that("the local linear fit is the weighted least squares fit at each point", {
  set.seed(6)
  U <- matrix(rnorm(240), 80, 3)
  y <- U[, 1] + sin(U[, 2]) + rnorm(80)
  # Bandwidths out of order, some a factor sqrt(2) apart (the weights of one
  # from those of the next larger) and some not; two ridges for each.
  h <- c(0.7 / sqrt(2), 0.7, 0.55, 0.35, 0.35 / sqrt(2))
  ridge <- c(0.3, 1)
  for (k in 1:3) {
    V <- U[, seq_len(k), drop = FALSE]
    by_hand <- function(hj, rj) vapply(1:20, function(i) {
      w <- exp(-colSums((t(V) - V[i, ])^2) / (2 * hj^2))
      w[i] <- 0
      D <- cbind(1, sweep(V, 2, V[i, ]))
      # The slopes shrink towards those of lm on all of V: the penalty
      # r |b - b_lm|^2, all but fixing them beyond the range of the others.
      others <- apply(V[-i, , drop = FALSE], 2, range)
      beyond <- any(V[i, ] < others[1, ] | V[i, ] > others[2, ])
      r <- (if (beyond) 1e6 else rj) * sum(w) * hj^2
      b_lm <- coef(lm(y ~ V))[-1]
      solve(crossprod(D * w, D) + diag(c(0, rep(r, k)), k + 1),
            crossprod(D * w, y) + c(0, r * b_lm))[1]
    }, 0)
    expected <- do.call(cbind, lapply(h, function(hj) sapply(ridge, by_hand, hj = hj)))
    fast <- quorvale:::kernel_smooth(V[1:20, , drop = FALSE], V, matrix(y), h, linear = TRUE,
                                     ridge = ridge, exclude = 1:20)
    expect_equal(fast, expected, tolerance = 1e-10, label = sprintf("k = %d", k))
  }
  # Local means of two targets at once, likewise.
  Y <- cbind(y, y^2)
  means <- quorvale:::kernel_smooth(U[1:20, ], U, Y, h, linear = FALSE, exclude = 1:20)
  expected <- do.call(cbind, lapply(h, function(hj) t(vapply(1:20, function(i) {
    w <- exp(-colSums((t(U) - U[i, ])^2) / (2 * hj^2))
    w[i] <- 0
    colSums(w * Y) / sum(w)
  }, numeric(2)))))
  expect_equal(unname(means), unname(expected), tolerance = 1e-12)
})

test_that("a factor response gives class probabilities that sum to 1, and their classes", {
  set.seed(4)
  rows <- sample(150, 100)
  fit <- sdr(Species ~ ., data = iris[rows, ], dimension = 2)
  held <- iris[-rows, ]
  p <- predict(fit, held, type = "prob")
  expect_identical(dim(p), c(50L, 3L))
  expect_true(all(p >= 0 & p <= 1))
  expect_equal(unname(rowSums(p)), rep(1, 50), tolerance = 1e-12)
  classes <- predict(fit, held, type = "class")
  expect_identical(classes, factor(levels(iris$Species)[max.col(p)], levels(iris$Species)),
                   ignore_attr = "names")
  expect_identical(predict(fit, held, type = "response"), classes)
  expect_gt(mean(classes == held$Species), 0.9)
})

test_that("cross-validation picks the dimension of a two-index model and scores k = 0 as the mean", {
  skip_if(under_memcheck())
  train <- smooth_model(200, seed = 5)
  y <- train$truth + 0.2 * rnorm(200)
  fit <- sdr(x = train$X, y = y, dimension = 1)
  state <- .Random.seed
  cv <- cv_dimension(fit, k = 0:3, folds = 4, seed = 9)
  expect_identical(.Random.seed, state)
  expect_identical(cv$dimension, 2L)
  expect_identical(as.vector(table(cv$fold)), rep(50L, 4))
  # k = 0 predicts each fold by the mean of the others.
  by_hand <- unlist(lapply(1:4, function(g)
    (y[cv$fold == g] - mean(y[cv$fold != g]))^2))
  expect_equal(cv$table$error[1], mean(by_hand))
  expect_equal(cv$table$se[1], sd(by_hand) / sqrt(200))
  expect_identical(cv_dimension(fit, k = 0:3, folds = 4, seed = 9), cv)
  expect_error(cv_dimension(fit, k = 5), "k must be whole numbers from 0 to 4")
  expect_error(cv_dimension(fit, folds = 201), "folds must be at most")
})

test_that("the additive splines reproduce a line exactly, inside and beyond the data, and a curve as mgcv does", {
  set.seed(11)
  U <- matrix(rnorm(400), 200, 2)
  line <- function(P) 3 - 2 * P[, 1] + 0.5 * P[, 2]
  far <- rbind(c(0.3, -0.2), c(8, 0), c(-50, 40), c(1e6, 0))
  # The sufficient predictors are all the predictors here.
  part <- quorvale:::additive_part(U, U, line(U))
  expect_equal(quorvale:::additive_value(part, far, far), line(far), tolerance = 1e-8)
  # A smooth curve in each coordinate: as close to the truth as mgcv's
  # additive REML fit, on rows inside the data.
  truth <- function(P) sin(2 * P[, 1]) + 0.5 * P[, 2]^2
  y <- truth(U) + 0.3 * rnorm(200)
  new <- matrix(runif(1000, -1.8, 1.8), 500, 2)
  mine <- mean((quorvale:::additive_value(quorvale:::additive_part(U, U, y), new, new) -
                  truth(new))^2)
  expect_lt(mine, 0.02)
  skip_if_not_installed("mgcv")
  d <- data.frame(y = y, a = U[, 1], b = U[, 2])
  g <- mgcv::gam(y ~ s(a) + s(b), data = d, method = "REML")
  theirs <- mean((predict(g, data.frame(a = new[, 1], b = new[, 2])) - truth(new))^2)
  expect_lt(mine, 1.5 * theirs)
})

test_that("the response model is fitted once with the directions and kept", {
  skip_if(under_memcheck())
  train <- smooth_model(300, seed = 12)
  y <- train$truth + 0.2 * rnorm(300)
  fit <- sdr(x = train$X, y = y, dimension = 2)
  expect_identical(fit$response$k, 2L)
  new <- smooth_model(50, seed = 13)$X
  counter <- new.env()
  counter$searches <- 0
  count <- bquote(.(function() counter$searches <- counter$searches + 1)())
  ns <- asNamespace("quorvale")
  suppressMessages(trace("choose_bandwidth", where = ns, print = FALSE, tracer = count))
  suppressMessages(trace("additive_part", where = ns, print = FALSE, tracer = count))
  on.exit(suppressMessages({
    untrace("choose_bandwidth", where = ns)
    untrace("additive_part", where = ns)
  }))
  kept <- list(predict(fit, new, type = "response"), fitted(fit), residuals(fit),
               predict(fit, new, type = "response", interval = "prediction"))
  expect_identical(counter$searches, 0)
  # Another number of directions fits its own model.
  other <- predict(fit, new, k = 1, type = "response")
  expect_gt(counter$searches, 0)
  expect_equal(kept[[2]] + kept[[3]], y, ignore_attr = TRUE)
  expect_identical(kept[[4]][, "fit"], kept[[1]])
})

test_that("the response model chooses a line for a line and a smooth for a curve", {
  skip_if(under_memcheck())
  set.seed(14)
  cases <- list(
    list(truth = function(u) 1 + u[, 1], n = 40, sd = 1, linear = TRUE),
    list(truth = function(u) sin(2 * u[, 1]) + u[, 2]^2, n = 400, sd = 0.2, linear = FALSE))
  for (case in cases) {
    U <- matrix(rnorm(2 * case$n), case$n, 2)
    y <- case$truth(U) + case$sd * rnorm(case$n)
    # All the predictors are sufficient here: the whitened ones are U.
    model <- quorvale:::response_model(U, U, y)
    new <- matrix(rnorm(2000), 1000, 2)
    error <- mean((quorvale:::response_model_predict(model, new, new) - case$truth(new))^2)
    lm_error <- mean((cbind(1, new) %*% coef(lm(y ~ U)) - case$truth(new))^2)
    if (case$linear) {
      # Within a small multiple of lm's error, which is the least possible here.
      expect_lt(error, 2 * lm_error)
    } else {
      expect_lt(model$weight, 0.5)
      expect_lt(error, 0.1 * lm_error)
    }
  }
})

test_that("far from the data every response model goes on along a line", {
  skip_if(under_memcheck())
  set.seed(15)
  d <- data.frame(x1 = rnorm(200), x2 = rnorm(200), x3 = rnorm(200))
  d$y <- sin(d$x1) + 0.1 * rnorm(200)
  ray <- data.frame(x1 = c(10, 1e3, 2e3, 3e3, 1e300), x2 = 0, x3 = 0)
  for (smoother in c("auto", "linear", "additive", "kernel")) {
    fit <- sdr(y ~ ., d, dimension = 1, smoother = smoother)
    p <- predict(fit, ray, type = "response")
    expect_true(all(is.finite(p)), label = smoother)
    # Equal steps along the ray beyond the data give equal changes.
    expect_equal(unname(p[4] - p[3]), unname(p[3] - p[2]), tolerance = 1e-8, label = smoother)
  }
  # The class probabilities there are those at the edge of the data.
  fit <- sdr(Species ~ ., iris, dimension = 1)
  edge <- iris[which.max(predict(fit)), 1:4]
  expect_equal(predict(fit, edge * 1e3, type = "prob"), predict(fit, edge * 1e4, type = "prob"),
               ignore_attr = TRUE)
})

test_that("prediction intervals cover new responses at their level, and what is not given is refused", {
  skip_if(under_memcheck())
  train <- smooth_model(400, seed = 16)
  y <- train$truth + 0.3 * rnorm(400)
  fit <- sdr(x = train$X, y = y, dimension = 2)
  new <- smooth_model(4000, seed = 17)
  interval <- predict(fit, new$X, type = "response", interval = "prediction", level = 0.9)
  expect_identical(colnames(interval), c("fit", "lwr", "upr"))
  covered <- mean(new$truth + 0.3 * rnorm(4000) >= interval[, "lwr"] &
                    new$truth + 0.3 * rnorm(4000) <= interval[, "upr"])
  expect_gt(covered, 0.85)
  expect_lt(covered, 0.95)
  refused <- list(
    list(quote(predict(fit, new$X, type = "response", se.fit = TRUE)), "no standard errors"),
    list(quote(predict(fit, new$X, type = "response", interval = "confidence")),
         "interval must be \"none\" or \"prediction\""),
    list(quote(predict(fit, new$X, type = "response", interval = "prediction", level = 2)),
         "level must be"),
    list(quote(predict(fit, new$X, interval = "prediction")), "is for type = \"response\""),
    list(quote(predict(fit, new$X, type = "response", interval = "prediction",
                       smoother = "kernel")), "out-of-fold residuals"),
    list(quote(predict(fit, new$X, type = "response", intervals = "prediction")),
         "no argument \"intervals\""))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("a kernel smoother at many points is interpolated from a grid to its direct values", {
  skip_if(under_memcheck())
  set.seed(18)
  U <- matrix(rnorm(4000), 2000, 2)
  y <- sin(2 * U[, 1]) * U[, 2]
  P <- matrix(runif(40000, -2, 2), 20000, 2)
  h <- 0.3
  grid <- quorvale:::smooth_values(P, U, matrix(y), h, linear = TRUE)
  direct <- quorvale:::kernel_smooth(P, U, matrix(y), h, linear = TRUE)
  expect_lt(max(abs(grid - direct)), 0.02 * diff(range(direct)))
})

test_that("cross-validation takes huge units, a level missing from a fold and the one-SE rule", {
  skip_if(under_memcheck())
  set.seed(19)
  d <- data.frame(x1 = rnorm(200), x2 = rnorm(200), x3 = rnorm(200))
  d$y <- sin(d$x1) + 0.1 * rnorm(200)
  fit <- sdr(y ~ ., d, dimension = 1)
  cv <- cv_dimension(fit, seed = 1)
  huge <- cv_dimension(sdr(y ~ ., transform(d, y = y * 1e160), dimension = 1), seed = 1)
  expect_equal(huge$table$relative, cv$table$relative, tolerance = 1e-6)
  expect_identical(huge$dimension, 1L)
  # The fewest directions within one SE of the least error.
  within <- cv$table$error <= min(cv$table$error) + cv$table$se[which.min(cv$table$error)]
  expect_identical(cv$dimension, cv$table$k[which(within)[1]])
  rare <- cbind(d, h = factor(c("r", rep("s", 199))))
  cv_rare <- cv_dimension(sdr(y ~ ., rare, dimension = 1), seed = 1)
  expect_true(all(is.finite(cv_rare$table$error)))
  expect_identical(cv_rare$dimension, 1L)
})

test_that("the response keeps its name in drop1's model and the plot", {
  skip_if(under_memcheck())
  fit <- sdr(log(Ozone) ~ Wind + Temp, data = airquality, dimension = 1)
  expect_identical(quorvale:::response_name(fit), "log(Ozone)")
  expect_match(attr(drop1(fit, B = 19, seed = 1), "heading")[2], "log(Ozone) ~ Wind + Temp",
               fixed = TRUE)
})
