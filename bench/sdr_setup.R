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

workers <- min(4L, parallelly::availableCores())
if (workers > 1L) plan(multisession, workers = workers) else plan(sequential)

n <- 400
p <- 10
unit <- function(v) v / sqrt(sum(v^2))
b1 <- unit(c(1, 1, 0, 0, 0, 0, 0, 0, 0, 0))
b2 <- unit(c(0, 0, 0, 1, -1, 0, 0, 0, 0, 0))

# AR(rho) predictors: n rows with cov(x_i, x_j) = rho^|i - j|.
ar_cov <- function(rho) rho^abs(outer(seq_len(p), seq_len(p), "-"))
ar_predictors <- function(rho) matrix(rnorm(n * p), n, p) %*% chol(ar_cov(rho))
