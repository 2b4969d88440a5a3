# Run by test-abandoned.R in its own R process:
#   Rscript interrupted_by_signal.R <result .rds>
# A shell started in the background sends this process SIGINT, as Ctrl-C
# does, 0.5 s into a composite call of some two seconds.
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(quorvale))
set.seed(23)
n <- 20000
X <- matrix(rnorm(n * 10), n); y <- rnorm(n)
system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)  # all of it in the background
start <- proc.time()[["elapsed"]]
how <- tryCatch({ vecMfcn(X, y, 0.1, 1); "finished" }, interrupt = function(e) "interrupted")
seconds <- proc.time()[["elapsed"]] - start
Xs <- X[1:70, 1:3]; ys <- y[1:70]
computes <- identical(vecMfcn(Xs, ys, 0.7, 1.3), IplusMnorm(Xs, Afc(Xs, ys, 0.7, 1.3), 0.7))
saveRDS(list(how = how, seconds = seconds, computes = computes), args[1])
