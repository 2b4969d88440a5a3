# Ctrl-C in the middle of sdr() under plan(multisession, workers = 2): does
# the session go on?  For each delay, a fresh R process
# (tests/testthat/interrupted_workers.R, mode "signal") fits the issue's
# model with its dimension estimated (B = 2000, some seconds) and receives
# SIGINT from a background shell that many seconds into the fit; then it
# makes three more fits, each of which must be the fit made before the
# interrupt.  A run is "broken" when any of the three fails or differs.
#
# Run from the repository root with the package installed:
#   flock /tmp/quorvale-bench.lock Rscript bench/interrupted_workers.R [repeats]
# Two worker processes per run; some 8 s a run, 40 runs by default (20
# delays from 0.05 s to 1 s, twice).  Ends with status 1 when a run is broken.

repeats <- as.integer(if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else 2)
script <- file.path("tests", "testthat", "interrupted_workers.R")
delays <- rep(seq(0.05, 1, by = 0.05), repeats)
env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
runs <- lapply(delays, function(delay) {
  result <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "signal", result, format(delay)), env = env,
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L || !file.exists(result)) return(list(first = "process failed", after = NA))
  readRDS(result)
})
first <- vapply(runs, `[[`, "", "first")
broken <- vapply(runs, function(r) !identical(unname(r$after), rep("finished", 3)), NA)
table <- data.frame(delay = delays, first = first, broken = broken)
table <- aggregate(cbind(runs = 1, interrupted = first == "interrupted", broken) ~ delay, table, sum)
print(table, row.names = FALSE)
cat(sprintf("broken sessions: %d of %d runs (%d interrupted)\n", sum(broken), length(runs),
            sum(first == "interrupted")))
messages <- unique(unlist(lapply(runs[broken], function(r) substr(r$after, 1, 120))))
if (length(messages)) cat("what the fits after said:", messages, sep = "\n  ")
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
if (any(broken)) quit(status = 1L)
