# How soon an interrupted call ends, and what 20 abandoned calls leave behind.
#
# Run from the repository root with the package installed:
#   Rscript bench/interrupts.R
# An elapsed-time limit stands in for Ctrl-C: R raises both at the same
# interrupt checks.  For each entry point a call of several seconds is cut
# at 0.3 s; "late" is how long after the limit the call had ended (median
# and worst of five).  Then 20 calls of vecMfcn and of IplusMnorm are cut
# short in a row, and the resident set size (/proc/self/statm) is read
# before and after, with R's heap settled by one abandoned call of each
# and a gc().

suppressPackageStartupMessages(library(quorvale))

resident_mb <- function() {
  pages <- as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2])
  pages * as.numeric(system("getconf PAGESIZE", intern = TRUE)) / 2^20
}

abandon <- function(call, limit) {
  start <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  message <- tryCatch({ call(); "finished" }, error = conditionMessage)
  if (!grepl("elapsed time limit", message)) stop("the call was not interrupted: ", message)
  proc.time()[["elapsed"]] - start - limit
}

set.seed(1)
Xk <- matrix(rnorm(2000 * 2000), 2000); yk <- rnorm(2000)
Xr <- matrix(rnorm(2000 * 1000), 2000); A <- matrix(runif(2000^2), 2000)
Xc <- matrix(rnorm(20000 * 10), 20000); yc <- rnorm(20000)
calls <- list(
  `Afm     n = 2000,  d = 2000` = function() Afm(Xk, yk, 1e-3),
  `Afc     n = 2000,  d = 2000` = function() Afc(Xk, yk, 1e-3, 1),
  `Mnorm   n = 2000,  d = 1000` = function() Mnorm(Xr, A, 0.5),
  `IplusMnorm  n = 2000, d = 1000` = function() IplusMnorm(Xr, A, 0.5),
  `vecMfmn n = 20000, d = 10` = function() vecMfmn(Xc, yc, 0.1),
  `vecMfcn n = 20000, d = 10` = function() vecMfcn(Xc, yc, 0.1, 1))
cat("seconds past a 0.3 s limit (median, worst of 5)\n")
for (name in names(calls)) {
  late <- replicate(5, abandon(calls[[name]], 0.3))
  cat(sprintf("  %-32s %.3f  %.3f\n", name, median(late), max(late)))
}

Xs <- matrix(rnorm(1000 * 500), 1000); As <- matrix(runif(1000^2), 1000)
composite <- function() vecMfcn(Xc, yc, 0.1, 1)
reduction <- function() IplusMnorm(Xs, As, 0.5)
invisible(abandon(composite, 0.05)); invisible(abandon(reduction, 0.05))
invisible(gc())
start <- resident_mb()
for (i in 1:20) { abandon(composite, 0.05); abandon(reduction, 0.05) }
invisible(gc())
cat(sprintf("resident set after 20 abandoned vecMfcn (n = 20000, d = 10) and 20 IplusMnorm\n"))
cat(sprintf("(n = 1000, d = 500) calls: %+.2f MB (scratch per call: %.1f MB and %.1f MB)\n",
            resident_mb() - start, (2 * 20000 * 10 + 3 * 20000) * 8 / 2^20,
            (2 * 1000 * 500 + 3 * 1000) * 8 / 2^20))
