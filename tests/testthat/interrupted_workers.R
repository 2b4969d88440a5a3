# Run by test-hostile.R and bench/interrupted_workers.R, each time in its own
# R process:
#   Rscript interrupted_workers.R inject|signal|kill <result .rds> [seconds]
# Under plan(multisession, workers = 2), a fit with its dimension estimated
# (some seconds) is
#   inject  interrupted in the middle of its first exchange with a worker:
#           parallel's recvData, traced, sends this process SIGINT as it
#           starts to read the worker's reply, the place where Ctrl-C left
#           the connection out of sync, whatever the machine's speed;
#   signal  interrupted by SIGINT from a background shell `seconds` into it,
#           as Ctrl-C does;
#   kill    run after one of the workers was killed.
# Then three fits of the same data must each be the fit made before, or
# say what to do; after `kill` the plan is set again and one more fit must
# be the fit made before.
args <- commandArgs(TRUE)
mode <- match.arg(args[1], c("inject", "signal", "kill"))
suppressPackageStartupMessages(library(quorvale))
set.seed(1)
n <- 200
d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n))
d$y <- sin(d$x1) + 0.1 * rnorm(n)
future::plan(future::multisession, workers = 2)
fit <- function(B = 20) sdr(y ~ ., data = d, B = B, seed = 1)
parts <- c("M", "directions", "criterion", "permutation", "dimension_tests")
before <- fit()[parts]
outcome <- function(call) tryCatch({ call; "finished" }, interrupt = function(e) "interrupted",
                                   error = function(e) conditionMessage(e))
as_before <- function() outcome(if (!identical(fit()[parts], before)) stop("a different fit"))

if (mode == "inject") {
  armed <- new.env()
  armed$on <- FALSE
  suppressMessages(trace("recvData", where = asNamespace("parallel"), print = FALSE,
                         tracer = bquote(if (get("on", .(armed))) {
                           assign("on", FALSE, envir = .(armed))
                           tools::pskill(Sys.getpid(), tools::SIGINT)
                         })))
  armed$on <- TRUE
  first <- outcome(fit(B = 2000))
  untrace("recvData", where = asNamespace("parallel"))
} else if (mode == "signal") {
  system(sprintf("(sleep %s; kill -INT %d)", args[3], Sys.getpid()), wait = FALSE)
  first <- outcome(fit(B = 2000))
} else {
  workers <- future::value(lapply(1:2, function(i) future::future(Sys.getpid())))
  tools::pskill(workers[[1]], tools::SIGKILL)
  Sys.sleep(0.5)
  first <- "killed"
}
after <- replicate(3, as_before())
if (mode == "kill") {
  future::plan(future::multisession, workers = 2)
  after <- c(after, reset = as_before())
}
future::plan(future::sequential)
saveRDS(list(first = first, after = after), args[2])
