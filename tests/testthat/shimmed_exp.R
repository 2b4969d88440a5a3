# Run by test-exp-lanes.R in a process whose exp is interposed (exp_shim.c):
#   Rscript shimmed_exp.R <exp_lanes_check library> <helper-reference.R> <arguments .rds> <result .rds>
# For each argument t < 0: Afm of one point at 0 and eight at 1 with
# theta = -2 t, whose first row is exp(t) eight times, and exp(t) as R sees
# it; the composite vecMfmn of those points against IplusMnorm of the same
# kernel matrix formed in R; and the path the guard takes.
a <- commandArgs(TRUE)
suppressPackageStartupMessages(library(quorvale))
source(a[2])
check <- dyn.load(a[1])
ts <- readRDS(a[3])
X <- matrix(c(0, rep(1, 8)))
y <- rep(1, 9)
kernel <- t(vapply(ts, function(t) Afm(X, y, -2 * t)[1, -1], numeric(8)))
composite_equal <- vapply(ts, function(t) {
  identical(vecMfmn(X, y, -2 * t), IplusMnorm(X, Afm_ref(X, y, -2 * t), -2 * t))
}, NA)
saveRDS(list(path = .Call("exp_lanes_path", PACKAGE = "exp_lanes_check"), kernel = kernel,
             r_exp = exp(ts), composite_equal = composite_equal), a[4])
