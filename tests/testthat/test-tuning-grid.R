# The tuning grid extends past its edge when the best point is on it.

test_that("the grid follows the best point past its edges, up to its limits", {
  # Scores of the powers of 2 of the two factors, on the default grid.
  search <- function(score, factors = list(2^(-4:3), 2^(-2:1)), extension = 4) {
    calls <- 0L
    s <- quorvale:::search_grid(function(a, b) {
      calls <<- calls + 1L
      score(log2(a), log2(b))
    }, factors, extension)
    s$calls <- calls
    s$at <- log2(c(s$scored$a[s$best], s$scored$b[s$best]))
    s
  }
  # Inside the first grid: its 8 x 4 points and nothing more.
  inside <- search(function(a, b) (a - 1)^2 + (b + 1)^2)
  expect_identical(c(inside$calls, nrow(inside$scored)), c(32L, 32L))
  expect_identical(inside$at, c(1, -1))
  expect_true(all(inside$scored$first))
  expect_identical(c(inside$outside, inside$at_limit), rep(FALSE, 4))
  # Minimum at theta = centre / 64 and theta_y = centre * 2, on the first
  # grid's edge in theta_y: both axes extend, each point scored once.
  beyond <- search(function(a, b) (a + 6)^2 + (b - 1)^2)
  expect_identical(beyond$at, c(-6, 1))
  expect_identical(beyond$calls, nrow(beyond$scored))
  expect_identical(nrow(unique(beyond$scored[c("a", "b")])), beyond$calls)
  expect_identical(log2(range(beyond$scored$a)), c(-7, 3))
  expect_identical(log2(range(beyond$scored$b)), c(-2, 2))
  expect_identical(sum(beyond$scored$first), 32L)
  expect_identical(c(beyond$outside, beyond$at_limit), c(TRUE, FALSE, FALSE, FALSE))
  # A minimum far away: the grid stops at its limits, 4 steps past each edge.
  far <- search(function(a, b) (a + 20)^2 + (b - 20)^2)
  expect_identical(far$at, c(-8, 5))
  expect_identical(far$at_limit, c(TRUE, TRUE))
  expect_identical(search(function(a, b) a, extension = 0)$at, c(-4, -2))
  # Other factors extend by the ratio of the last two at the edge.
  uneven <- search(function(a, b) a, factors = list(c(0.5, 1, 3), 1), extension = 2)
  expect_equal(sort(uneven$scored$a), c(0.125, 0.25, 0.5, 1, 3))
  # Equal scores: the centre, with no extension; an axis of one factor.
  flat <- search(function(a, b) 1)
  expect_identical(c(flat$at, flat$calls), c(0, 0, 32))
  one <- search(function(a, b) (a - 5)^2 + b, factors = list(2^(-4:3), 1))
  expect_identical(unique(one$scored$b), 1)
  expect_identical(one$at, c(5, 0))
  expect_error(sdr_control(grid_extension = -1), "grid_extension must be a whole number")
  expect_error(sdr(x = iris[1:4], y = iris$Sepal.Width, smoother = "loess"),
               "smoother must be one of \"auto\", \"linear\", \"additive\", \"kernel\", \"gam\", not \"loess\"")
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
