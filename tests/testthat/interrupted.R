# Run by test-abandoned.R and test-split.R, each in its own R process:
#   Rscript interrupted.R single|blocked <in_place library> <result .rds>
# A shell started in the background sends this process SIGINT, as Ctrl-C
# does, 0.5 s into a composite call of some two and a half (single) or
# three and a half (blocked) seconds: a margin of seconds for a signal
# that a busy machine delivers late (at 1.9 s the blocked call once ended
# before it); bench/interrupts.R runs it too and reads how long the calls
# took.
#   single   vecMfcn() once, then the same call through the entry point on
#            R's own vectors: its d x d output, written only at the end of
#            the call, must still hold what it held before.
#   blocked  vecMfcn() cut into 7 blocks (14 tasks) under the sequential
#            plan: fewer than 14 tasks may have reported their progress.
# Then the process must compute as before the signal.
args <- commandArgs(TRUE)
mode <- match.arg(args[1], c("single", "blocked"))
suppressPackageStartupMessages(library(quorvale))
dyn.load(args[2])
in_place <- function(name, ...) {
  .Call("call_in_place", getNativeSymbolInfo(name, "quorvale")$address, list(...),
        PACKAGE = "in_place")
}
interrupt_in <- function(seconds) {
  system(sprintf("(sleep %g; kill -INT %d)", seconds, Sys.getpid()), wait = FALSE)
}
outcome <- function(call) {
  start <- proc.time()[["elapsed"]]
  how <- tryCatch({ call; "finished" }, interrupt = function(e) "interrupted",
                  error = function(e) conditionMessage(e))
  list(how = how, seconds = proc.time()[["elapsed"]] - start)
}

set.seed(if (mode == "single") 23 else 24)
n <- 45000
X <- matrix(rnorm(n * 10), n); y <- rnorm(n)
Xs <- X[1:70, 1:3]; ys <- y[1:70]
before <- list(vecMfcn(Xs, ys, 0.7, 1.3), vecMfcn(Xs, ys, 0.7, 1.3, blocks = 7))

if (mode == "single") {
  interrupt_in(0.5)
  calls <- list(r_function = outcome(vecMfcn(X, y, 0.1, 1)))
  M <- rep(-9.75, 100)
  interrupt_in(0.5)
  calls$in_place <- outcome(in_place("vecMfcn", X, y, as.integer(n), 10L, 0.1, 1, M))
  cut_short <- all(M == -9.75)
} else {
  updates <- 0
  recorder <- progressr::make_progression_handler(
    "recorder", enable = TRUE,
    reporter = list(update = function(config, state, progression, ...) updates <<- updates + 1))
  interrupt_in(0.5)
  calls <- list(blocked = outcome(progressr::with_progress(vecMfcn(X, y, 0.1, 1, blocks = 7),
                                                           handlers = recorder, enable = TRUE)))
  cut_short <- updates < 14
}
after <- list(vecMfcn(Xs, ys, 0.7, 1.3), vecMfcn(Xs, ys, 0.7, 1.3, blocks = 7))
saveRDS(list(how = vapply(calls, `[[`, "", "how"), seconds = vapply(calls, `[[`, 0, "seconds"),
             cut_short = cut_short,
             computes = identical(after, before) &&
               isTRUE(all.equal(after[[2]], after[[1]], tolerance = 1e-14))), args[3])
