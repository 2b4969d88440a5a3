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
  h <- 0.7
  for (k in 1:3) {
    V <- U[, seq_len(k), drop = FALSE]
    by_hand <- vapply(1:20, function(i) {
      w <- exp(-colSums((t(V) - V[i, ])^2) / (2 * h^2))
      w[i] <- 0
      D <- cbind(1, sweep(V, 2, V[i, ]))
      # The slopes shrink towards those of lm on all of V: the penalty
      # r |b - b_lm|^2, all but fixing them beyond the range of the others.
      others <- apply(V[-i, , drop = FALSE], 2, range)
      beyond <- any(V[i, ] < others[1, ] | V[i, ] > others[2, ])
      r <- (if (beyond) 1e6 else 0.3) * sum(w) * h^2
      b_lm <- coef(lm(y ~ V))[-1]
      solve(crossprod(D * w, D) + diag(c(0, rep(r, k)), k + 1),
            crossprod(D * w, y) + c(0, r * b_lm))[1]
    }, 0)
    fast <- quorvale:::kernel_smooth(V[1:20, , drop = FALSE], V, matrix(y), h, linear = TRUE,
                                     ridge = 0.3, exclude = 1:20)
    expect_equal(drop(fast), by_hand, tolerance = 1e-10, label = sprintf("k = %d", k))
  }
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
