# The shape of the predictors as summary() reports it: the largest
# eigenvalue of M0, the mean of the kernel matrix over the permutations of
# y (what the predictors' law alone puts into M), over that of Gaussian
# predictors of the same size.  summary() notes predictors far from
# Gaussian when the ratio reaches 3.
#
#   R_LIBS=$PWD/lib Rscript bench/predictor_shape.R [replicates]
#
# For each kind of predictors, `replicates` draws (20 by default; the real
# sets are fixed, their responses drawn again): p = 10 and n = 400 with
# x1..x9 Gaussian and x10 Gaussian, uniform, t with 5 degrees of freedom,
# binary (probability 0.3) or log-normal; all ten uniform; AR(0.5)
# Gaussian; and the predictors of the four sets of bench/real_predictors.R.
# y = x1 + 0.5 sin(2 x1) + 0.5 e on the simulated ones, the same link of
# the standardised active column a on the real sets, e ~ N(0, 1).  Prints
# the smallest, median and largest ratio, and the share of the draws at or
# above 3.  One process; about a minute.

# One run (20 draws each; the real sets give one value, the response
# barely entering the ratio):
#        predictors smallest median largest at or above 3
#          gaussian    0.890  0.959    1.10             0
#  AR(0.5) gaussian    0.899  0.954    1.09             0
#       x10 uniform    0.883  0.980    1.11             0
#          x10 t(5)    0.905  1.126    1.71             0
#        x10 binary    1.242  1.569    2.00             0
#    x10 log-normal    3.843  5.092    7.11             1
#       all uniform    0.890  0.955    1.03             0
#            boston   13.184 13.184   13.18             1
#              pima   14.109 14.109   14.11             1
#              mroz   13.686 13.686   13.69             1
#         caschools   13.401 13.401   13.40             1
# One binary column among nine Gaussian ones stays below 3 (among three,
# as in test-nulls.R, it gives 8 to 10): its eigenvalue in M0 is diluted
# by theta = 1/p.  The ladle still counted it on the additive model of
# bench/dimension.R in half the samples; summary()'s second note, on a
# counted direction's share of M0, is the one that flags that case.

suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1) as.integer(args[1]) else 20L
n <- 400
p <- 10
standard <- function(v) (v - mean(v)) / stats::sd(v)
gaussian <- function() matrix(rnorm(n * p), n, p)
with_last <- function(f) function() { X <- gaussian(); X[, p] <- f(n); X }
simulated <- list(
  gaussian = gaussian,
  `AR(0.5) gaussian` = function() gaussian() %*% chol(0.5^abs(outer(1:p, 1:p, "-"))),
  `x10 uniform` = with_last(runif),
  `x10 t(5)` = with_last(function(n) rt(n, 5)),
  `x10 binary` = with_last(function(n) rbinom(n, 1, 0.3)),
  `x10 log-normal` = with_last(function(n) exp(rnorm(n))),
  `all uniform` = function() matrix(runif(n * p), n, p))
real <- list(
  boston = function() list(x = MASS::Boston[setdiff(names(MASS::Boston), "medv")], a = "lstat"),
  pima = function() {
    d <- get(utils::data("PimaIndiansDiabetes", package = "mlbench", envir = environment()))
    list(x = d[setdiff(names(d), "diabetes")], a = "glucose")
  },
  mroz = function() {
    d <- get(utils::data("Mroz", package = "carData", envir = environment()))
    list(x = d[setdiff(names(d), "lfp")], a = "age")
  },
  caschools = function() {
    d <- get(utils::data("CASchools", package = "AER", envir = environment()))
    list(x = d[c("students", "calworks", "lunch", "computer", "expenditure", "income",
                 "english")], a = "income")
  })

link <- function(s) s + 0.5 * sin(2 * s) + 0.5 * rnorm(length(s))
ratio <- function(fit) quorvale:::predictor_shape(fit)$ratio

set.seed(2024)
rows <- list()
for (kind in names(simulated)) {
  r <- vapply(seq_len(replicates), function(i) {
    X <- simulated[[kind]]()
    ratio(sdr(x = X, y = link(standard(X[, 1])), dimension = 1, method = "kernel"))
  }, 0)
  rows[[kind]] <- r
}
for (name in names(real)) {
  set <- real[[name]]()
  r <- vapply(seq_len(replicates), function(i) {
    d <- set$x
    d$y <- link(standard(as.numeric(set$x[[set$a]])))
    ratio(sdr(y ~ ., data = d, dimension = 1, method = "kernel"))
  }, 0)
  rows[[name]] <- r
}
table <- data.frame(predictors = names(rows),
                    smallest = vapply(rows, min, 0), median = vapply(rows, stats::median, 0),
                    largest = vapply(rows, max, 0),
                    `at or above 3` = vapply(rows, function(r) mean(r >= 3), 0),
                    check.names = FALSE)
cat(sprintf("ratio of the largest eigenvalue of M0 to that of Gaussian predictors: %d draws each\n\n",
            replicates))
print(table, row.names = FALSE, digits = 3)
