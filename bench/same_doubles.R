# Checks that a change to the tile loops leaves every result the same double.
#
#   R_LIBS=<library of the old build> Rscript bench/same_doubles.R save FILE
#   R_LIBS=<library of the new build> Rscript bench/same_doubles.R compare FILE
#
# `save` writes the outputs of the six entry points over a table of sizes
# (n from one tile to a few, and 512 to 2000; d from 1 to 500) to FILE;
# `compare` computes them again with the package found on R_LIBS and reports
# every output that is not identical() to the saved one.  Run it against
# both builds (the package as built, and the baseline build of
# make test-baseline): the two must agree with the old results and so with
# each other.  The inputs come from a fixed seed, so both runs see the same
# points.
suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L || !args[1] %in% c("save", "compare"))
  stop("usage: Rscript bench/same_doubles.R save|compare FILE")

sizes <- rbind(
  expand.grid(n = c(63, 65, 128, 129), d = c(1, 2, 3, 9, 50, 100, 333, 500)),
  data.frame(n = 1000, d = c(3, 10, 100, 200, 500)),
  data.frame(n = 1037, d = c(7, 257)),
  data.frame(n = c(512, 1024), d = c(100, 37)),
  data.frame(n = 2000, d = c(10, 100)))

outputs_at <- function(n, d) {
  set.seed(1000 * n + d)
  X <- matrix(rnorm(n * d), n) * rep(runif(d, 0.1, 10), each = n)
  y <- rnorm(n)
  theta <- 1 / d
  theta_y <- 0.8
  s <- 1.3
  n <- as.integer(n)
  d <- as.integer(d)
  kernel <- function(name, ...) .C(name, X, y, n, d, ..., A = double(n * n), PACKAGE = "quorvale")$A
  A_fc <- kernel("Afc", theta, theta_y)
  # Mixed signs and no symmetry: the reduction reads the upper triangle for
  # the pairs and the full columns for the totals.
  A_mixed <- matrix(rnorm(n * n), n)
  reduce <- function(name, A) .C(name, X, A, n, d, theta, s, M = double(d * d),
                                 PACKAGE = "quorvale")$M
  composite <- function(name, ...) .C(name, X, y, n, d, ..., M = double(d * d),
                                      PACKAGE = "quorvale")$M
  list(Afm = kernel("Afm", theta), Afc = A_fc,
       Mnorm = reduce("Mnorm", A_fc), IplusMnorm = reduce("IplusMnorm", A_fc),
       Mnorm_mixed = reduce("Mnorm", A_mixed), IplusMnorm_mixed = reduce("IplusMnorm", A_mixed),
       vecMfmn = composite("vecMfmn", theta), vecMfcn = composite("vecMfcn", theta, theta_y))
}

results <- lapply(seq_len(nrow(sizes)), function(r) outputs_at(sizes$n[r], sizes$d[r]))
names(results) <- sprintf("n = %d, d = %d", sizes$n, sizes$d)

if (args[1] == "save") {
  saveRDS(results, args[2])
  cat(sprintf("saved %d outputs at %d sizes to %s\n", sum(lengths(results)), nrow(sizes), args[2]))
} else {
  old <- readRDS(args[2])
  differ <- character()
  for (size in names(old))
    for (what in names(old[[size]]))
      if (!identical(old[[size]][[what]], results[[size]][[what]]))
        differ <- c(differ, sprintf("%s at %s", what, size))
  cat(sprintf("%d outputs at %d sizes compared: %d differ\n", sum(lengths(old)), length(old),
              length(differ)))
  if (length(differ)) cat(paste0("  ", differ, "\n"), sep = "")
  quit(status = if (length(differ)) 1L else 0L)
}
