# Peak memory and time of vecMfcn at sizes where the n x n kernel matrix would
# not fit the budget (n = 20000 would take 3.2 GB, n = 100000 80 GB).
#
# Run from the repository root with the package installed:
#   Rscript bench/memory.R        (bench/run.R runs it when QUORVALE_BENCH_MEMORY=1)
# Each measurement is a fresh Rscript process under /usr/bin/time -v that
# loads the package, makes X (n x d) and y, and either calls vecMfcn() or not;
# the difference of the two peak resident set sizes is what the call adds
# beyond its inputs.  The two variants run in interleaved rounds; medians.

time_bin <- "/usr/bin/time"
if (!file.exists(time_bin)) stop("needs GNU time at /usr/bin/time (Debian package 'time')")
rscript <- file.path(R.home("bin"), "Rscript")

child <- tempfile(fileext = ".R")
writeLines(c(
  'args <- as.numeric(commandArgs(TRUE))',
  'n <- args[1]; d <- args[2]; call <- args[3] == 1',
  'suppressPackageStartupMessages(library(quorvale))',
  'set.seed(1)',
  'X <- matrix(rnorm(n * d), n); y <- rnorm(n)',
  't0 <- proc.time()[["elapsed"]]',
  'if (call) M <- vecMfcn(X, y, 1 / d, 1)',
  'cat(sprintf("seconds %.3f\\n", proc.time()[["elapsed"]] - t0))'), child)

# list(peak MB, seconds of the call) of one child process.
run_child <- function(n, d, call) {
  log <- tempfile()
  out <- system2(time_bin, c("-v", "-o", log, rscript, child, n, d, as.integer(call)),
                 stdout = TRUE, stderr = TRUE)
  kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", readLines(log), value = TRUE)))
  unlink(log)
  secs <- as.numeric(sub("seconds ", "", grep("^seconds", out, value = TRUE)))
  c(peak_mb = kb / 1024, seconds = secs)
}

measure <- function(n, d, rounds) {
  runs <- replicate(rounds, rbind(without = run_child(n, d, FALSE), with = run_child(n, d, TRUE)))
  med <- apply(runs, c(1, 2), median)
  data.frame(n = n, d = d, rounds = rounds,
             `inputs MB` = 8 * n * (d + 1) / 2^20,
             `peak without call MB` = med["without", "peak_mb"],
             `peak with call MB` = med["with", "peak_mb"],
             `call adds MB` = med["with", "peak_mb"] - med["without", "peak_mb"],
             `call seconds` = med["with", "seconds"], check.names = FALSE)
}

res <- rbind(measure(20000, 10, 3), measure(100000, 5, 1))
cat("vecMfcn peak resident memory (/usr/bin/time -v, MB = 2^20 bytes) and time of the call:\n")
print(format(res, digits = 4), row.names = FALSE, right = TRUE)
add <- res$`call adds MB`[res$n == 20000]
cat(sprintf("Target at n = 20000, d = 10: call adds %.1f MB (< 64)  %s\n",
            add, if (add < 64) "met" else "MISSED"))
