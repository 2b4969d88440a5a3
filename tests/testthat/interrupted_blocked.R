# Run by test-split.R in its own R process:
#   Rscript interrupted_blocked.R <result .rds>
# SIGINT, as Ctrl-C sends it, 0.5 s into a composite of some three seconds
# cut into 7 blocks under the sequential plan.
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(quorvale))
set.seed(24)
n <- 20000
X <- matrix(rnorm(n * 10), n); y <- rnorm(n)
system(sprintf("(sleep 0.5; kill -INT %d)", Sys.getpid()), wait = FALSE)
start <- proc.time()[["elapsed"]]
how <- tryCatch({ vecMfcn(X, y, 0.1, 1, blocks = 7); "finished" },
                interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
seconds <- proc.time()[["elapsed"]] - start
Xs <- X[1:70, 1:3]; ys <- y[1:70]
computes <- isTRUE(all.equal(vecMfcn(Xs, ys, 0.7, 1.3, blocks = 7), vecMfcn(Xs, ys, 0.7, 1.3),
                             tolerance = 1e-14))
saveRDS(list(how = how, seconds = seconds, computes = computes), args[1])
