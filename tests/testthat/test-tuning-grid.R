# The tuning grid extends past its edge when the best point is on it.

test_that("the grid follows the best point past its edges, up to its limits", {
  search <- function(score, axes = c("theta", "theta_y")) {
    calls <- 0L
    s <- quorvale:::search_grid(function(a, b) {
      calls <<- calls + 1L
      score(a, b)
    }, axes)
    s$calls <- calls
    s$at <- c(s$scored$power[s$best], s$scored$power_y[s$best])
    s
  }
  # Inside the first grid: its 8 x 4 points and nothing more.
  inside <- search(function(a, b) (a - 1)^2 + (b + 1)^2)
  expect_identical(c(inside$calls, nrow(inside$scored)), c(32L, 32L))
  expect_identical(inside$at, c(1L, -1L))
  expect_true(all(inside$scored$first))
  # Minimum at theta = centre / 64 and theta_y = centre * 2, on the first
  # grid's edge in theta_y: both axes extend, each point scored once.
  beyond <- search(function(a, b) (a + 6)^2 + (b - 1)^2)
  expect_identical(beyond$at, c(-6L, 1L))
  expect_identical(beyond$calls, nrow(beyond$scored))
  expect_identical(nrow(unique(beyond$scored[1:2])), beyond$calls)
  expect_identical(range(beyond$scored$power), c(-7L, 3L))
  expect_identical(range(beyond$scored$power_y), c(-2L, 2L))
  expect_identical(sum(beyond$scored$first), 32L)
  # A minimum far away: the grid stops at its limits.
  far <- search(function(a, b) (a + 20)^2 + (b - 20)^2)
  expect_identical(far$at, c(-8L, 4L))
  # Equal scores: the centre, with no extension; one axis only.
  flat <- search(function(a, b) 1)
  expect_identical(c(flat$at, flat$calls), c(0L, 0L, 32L))
  one <- search(function(a, b) (a - 5)^2 + b, axes = "theta")
  expect_identical(unique(one$scored$power_y), 0L)
  expect_identical(one$at, c(5L, 0L))
})

test_that("print says when the tuned precision lies past the first grid", {
  skip_if(under_memcheck())
  set.seed(3)
  X <- matrix(rnorm(300 * 4), 300, 4)
  # A monotone link: the widest kernel predicts best, at the limit of the
  # extension, 1/256 of the centre.
  wide <- sdr(x = X, y = exp(X[, 1]) + 0.2 * rnorm(300), target = "mean", dimension = 1,
              tune = TRUE)
  expect_identical(wide$theta, min(wide$tuning$theta))
  expect_equal(wide$theta, (1 / 4) / 256)
  expect_identical(sum(!wide$tuning$extended), 8L)
  expect_match(capture.output(print(wide)),
               "extended past its edge: theta = 1/256 of its centre, the limit", all = FALSE)
  # A quadratic link is best predicted inside the first grid.
  inside <- sdr(x = X, y = X[, 1]^2 + 0.2 * rnorm(300), dimension = 1, tune = TRUE)
  expect_false(any(inside$tuning$extended))
  expect_false(any(grepl("extended", capture.output(print(inside)))))
})
