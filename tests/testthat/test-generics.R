# The generics of an sdr fit against lm's on the same formula and data.

test_that("formula, update, model.frame, model.matrix and nobs behave as lm's", {
  aq <- airquality
  aq$Month <- factor(aq$Month)
  cases <- list(
    list(formula = mpg ~ ., data = mtcars),
    list(formula = mpg ~ wt + factor(cyl) + log(hp), data = mtcars, subset = quote(hp > 60)),
    list(formula = Ozone ~ Solar.R + Wind * Temp + Month, data = aq,
         na.action = quote(na.exclude)))
  for (case in cases) {
    f <- do.call(sdr, c(case, dimension = 1))
    l <- do.call(lm, case)
    label <- deparse(case$formula)
    expect_equal(formula(f), formula(l), label = label)
    expect_equal(model.frame(f), model.frame(l), label = label)
    expect_identical(model.matrix(f), model.matrix(l), label = label)
    expect_identical(nobs(f), nobs(l), label = label)
    # fitted + residuals give back the response, padded as lm pads them.
    expect_identical(names(residuals(f)), names(residuals(l)), label = label)
    expect_equal(fitted(f) + residuals(f), fitted(l) + residuals(l), label = label)
  }
  # update takes a new formula, and other arguments, as lm's does.
  full <- sdr(mpg ~ ., data = mtcars, dimension = 1)
  smaller <- update(full, . ~ . - carb)
  expect_equal(formula(smaller), formula(update(lm(mpg ~ ., data = mtcars), . ~ . - carb)))
  expect_identical(smaller$directions,
                   sdr(mpg ~ . - carb, data = mtcars, dimension = 1)$directions)
  expect_identical(update(full, dimension = 2)$dimension, 2L)
  # model.frame rebuilds the frame for other rows, as lm's does.
  expect_identical(nrow(model.frame(full, subset = mtcars$cyl == 4)), sum(mtcars$cyl == 4))
  # The x/y interface has a formula of its own names, but takes no new one.
  xy <- sdr(x = mtcars[c("wt", "hp")], y = mtcars$mpg, dimension = 1)
  expect_equal(formula(xy), y ~ wt + hp, ignore_attr = TRUE)
  expect_identical(nobs(xy), 32L)
  expect_identical(dim(model.frame(xy)), c(32L, 3L))
  expect_error(update(xy, . ~ . - hp), "formula interface")
})

test_that("fitted values and residuals of a factor response are probabilities and their complements", {
  fit <- sdr(Species ~ ., data = iris, dimension = 2)
  p <- fitted(fit)
  expect_identical(colnames(p), levels(iris$Species))
  expect_equal(unname(rowSums(p)), rep(1, 150), tolerance = 1e-12)
  r <- residuals(fit)
  expect_equal(r + p, outer(iris$Species, levels(iris$Species), `==`) * 1, ignore_attr = TRUE)
})
