# How soon an interrupted call ends, and what 20 abandoned calls leave behind.
#
# Run from the repository root with the package installed:
#   flock /tmp/quorvale-bench.lock Rscript bench/interrupts.R
# An elapsed-time limit stands in for Ctrl-C: R raises both at the same
# interrupt checks.  For each entry point a call of several seconds is cut
# at 0.3 s; "late" is how long after the limit the call had ended (median
# and worst of five; bound: under 0.5 s).  Then Ctrl-C itself: the script of
# the tests (tests/testthat/interrupted.R) sends SIGINT 0.5 s into a
# composite of some two and a half seconds, and into one cut into 7 blocks under the
# sequential plan; each call must end within 1 s of its start.  Then 20
# calls of vecMfcn and of IplusMnorm are cut short in a row, and the
# resident set size (/proc/self/statm) is read before and after, with R's
# heap settled by one abandoned call of each and a gc().  Ends with status 1
# when a bound is missed.  About a minute.

suppressPackageStartupMessages(library(quorvale))
# abandon(), resident_mb(), in_place_lib() and run_rscript() of the tests.
for (helper in c("helper-exact.R", "helper-host.R"))
  source(file.path("tests", "testthat", helper))
missed <- FALSE
verdict <- function(ok) {
  if (!ok) missed <<- TRUE
  if (ok) "within the bound" else "MISSED"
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
late_after <- function(call, limit) {
  r <- abandon(call, limit)
  if (!identical(r$message, "reached elapsed time limit"))
    stop("the call was not interrupted: ", if (is.null(r$message)) "it finished" else r$message)
  r$late
}
cat("seconds past a 0.3 s limit (median, worst of 5; bound: worst < 0.5)\n")
for (name in names(calls)) {
  late <- replicate(5, late_after(calls[[name]], 0.3))
  cat(sprintf("  %-32s %.3f  %.3f  %s\n", name, median(late), max(late), verdict(max(late) < 0.5)))
}

cat("seconds from the start of a composite to its end, SIGINT at 0.5 s (bound: < 1)\n")
for (mode in c("single", "blocked")) {
  r <- sigint_run(mode)
  if (r$status != 0) stop("tests/testthat/interrupted.R ", mode, " failed")
  for (what in names(r$seconds))
    cat(sprintf("  %-32s %.3f  %s  %s\n", paste(mode, what), r$seconds[[what]], r$how[[what]],
                verdict(r$how[[what]] == "interrupted" && r$seconds[[what]] < 1)))
}

# The reduction at d = 1000, which takes about a third of a second, so that
# it is still running at the limit.
Xs <- matrix(rnorm(1000 * 1000), 1000); As <- matrix(runif(1000^2), 1000)
composite <- function() vecMfcn(Xc, yc, 0.1, 1)
reduction <- function() IplusMnorm(Xs, As, 0.5)
invisible(late_after(composite, 0.05)); invisible(late_after(reduction, 0.05))
invisible(gc())
start <- resident_mb()
for (i in 1:20) { late_after(composite, 0.05); late_after(reduction, 0.05) }
invisible(gc())
cat(sprintf("resident set after 20 abandoned vecMfcn (n = 20000, d = 10) and 20 IplusMnorm\n"))
cat(sprintf("(n = 1000, d = 1000) calls: %+.2f MB (scratch per call, 3nd + 5n doubles and a few\ntiles: %.1f MB and %.1f MB)\n",
            resident_mb() - start, (3 * 20000 * 10 + 5 * 20000) * 8 / 2^20,
            (3 * 1000 * 1000 + 5 * 1000) * 8 / 2^20))
quit(status = if (missed) 1L else 0L)
