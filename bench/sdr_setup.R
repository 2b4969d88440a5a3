# Set-up shared by the statistics benchmarks of sdr() (dimension.R,
# accuracy.R, tuning.R), sourced from the repository root: the packages, the
# tests' references (subspace_distance(), helper-reference.R), the
# command-line sizes, a plan on up to four local workers, and the size, the
# predictors and the two true directions of the simulated models (p = 10,
# n = 400).
suppressPackageStartupMessages({
  library(quorvale)
  library(future.apply)
})
source(file.path("tests", "testthat", "helper-reference.R"))

# replicates and B from the command line, else the script's defaults.
sizes_from_args <- function(replicates, B) {
  args <- commandArgs(trailingOnly = TRUE)
  list(replicates = if (length(args) >= 1) as.integer(args[1]) else as.integer(replicates),
       B = if (length(args) >= 2) as.integer(args[2]) else as.integer(B))
}

workers <- min(as.integer(Sys.getenv("BENCH_WORKERS", "4")), parallelly::availableCores())
if (workers > 1L) plan(multisession, workers = workers) else plan(sequential)

n <- 400
p <- 10
unit <- function(v) v / sqrt(sum(v^2))
b1 <- unit(c(1, 1, 0, 0, 0, 0, 0, 0, 0, 0))
b2 <- unit(c(0, 0, 0, 1, -1, 0, 0, 0, 0, 0))

# AR(rho) predictors: n rows with cov(x_i, x_j) = rho^|i - j|.
ar_cov <- function(rho) rho^abs(outer(seq_len(p), seq_len(p), "-"))
ar_predictors <- function(rho) matrix(rnorm(n * p), n, p) %*% chol(ar_cov(rho))

# The simulated models, as functions of the two true indices u = x'(b1, b2)
# (n x 2), with their dimension d.
sdr_models <- list(
  "null  y = e" =
    list(d = 0, f = function(u) rnorm(nrow(u))),
  "linear  y = b1'x + 0.5 e" =
    list(d = 1, f = function(u) u[, 1] + 0.5 * rnorm(nrow(u))),
  "even  y = (b1'x)^2 + 0.5 e" =
    list(d = 1, f = function(u) u[, 1]^2 + 0.5 * rnorm(nrow(u))),
  "rational  y = b1'x / (0.5 + (b2'x + 1.5)^2) + 0.2 e" =
    list(d = 2, f = function(u) u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * rnorm(nrow(u))),
  "additive  y = (b1'x)^2 + 2 sin(b2'x) + 0.2 e" =
    list(d = 2, f = function(u) u[, 1]^2 + 2 * sin(u[, 2]) + 0.2 * rnorm(nrow(u))))
