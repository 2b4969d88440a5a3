# The results of the six entry points over a table of sizes, saved from one
# build and compared with those of another (make test-fast-math):
#   Rscript tools/flag-results.R save FILE     (with one build installed)
#   Rscript tools/flag-results.R compare FILE  (with the other)
# The compare fails unless every result is identical.  The points include
# pairs so far apart that their kernel values are subnormal or zero, and no
# NA or NaN (which of the two comes out is not fixed).
library(quorvale)
args <- commandArgs(trailingOnly = TRUE)
results <- function() {
  sizes <- expand.grid(n = c(1, 2, 7, 63, 64, 65, 130, 300), d = c(1, 3, 9))
  lapply(seq_len(nrow(sizes)), function(r) {
    n <- sizes$n[r]; d <- sizes$d[r]
    set.seed(r)
    X <- matrix(rnorm(n * d), n) * 10^runif(d, -1, 1) + rep(runif(d, -3, 3), each = n)
    y <- rnorm(n)
    theta <- 0.7; far <- 300 / if (n > 1) max(dist(X))^2 else 1  # exp(-300) and beyond
    A <- Afc(X, y, theta, 0.5)
    list(Afm = Afm(X, y, theta), Afc = A, far = Afm(X, y, far),
         Mnorm = Mnorm(X, A, theta), IplusMnorm = IplusMnorm(X, A, 3),
         vecMfmn = vecMfmn(X, y, theta), vecMfcn = vecMfcn(X, y, theta, 0.5),
         vecMfcn_far = vecMfcn(X, y, far, 1e-3))
  })
}
now <- results()
if (args[1] == "save") {
  saveRDS(now, args[2])
} else {
  before <- readRDS(args[2])
  same <- mapply(identical, now, before)
  cat(sprintf("%d of %d sizes identical to the other build\n", sum(same), length(same)))
  quit(status = if (all(same)) 0L else 1L)
}
