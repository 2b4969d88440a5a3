# Run by test-abandoned.R in a fresh R process, whose heap holds no freed
# memory that a scratch request could reuse:
#   Rscript refused_scratch.R <in_place library> <result .rds>
# Makes the inputs, limits the address space to 16 MB more than is mapped,
# and calls entry points in place whose scratch (3nd + 5n doubles and more)
# is far larger: 560 MB for the composites, 96 MB for the reduction.  A time limit
# ends the calls, should a request succeed.
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(quorvale))
dyn.load(args[1])
in_place <- function(name, ...) {
  .Call("call_in_place", getNativeSymbolInfo(name, "quorvale")$address, list(...),
        PACKAGE = "in_place")
}
refuse <- function(call) tryCatch({ call; "no error" }, error = conditionMessage)

n <- 2e6
X <- matrix(1, n, 10); y <- rep(1, n)
Xr <- matrix(1, 2000, 2000); A <- matrix(0.5, 2000, 2000)
M10 <- rep(-9.75, 100); M2000 <- rep(-9.75, 2000^2)
Xs <- matrix(rnorm(210), 70); ys <- rnorm(70)
before <- vecMfcn(Xs, ys, 0.7, 1.3)
invisible(gc())
status <- readLines("/proc/self/status")
mapped <- as.numeric(gsub("[^0-9]", "", grep("^VmSize:", status, value = TRUE))) * 1024

setTimeLimit(elapsed = 60)
.Call("limit_address_space", mapped + 16 * 2^20, PACKAGE = "in_place")
messages <- c(
  vecMfcn = refuse(in_place("vecMfcn", X, y, as.integer(n), 10L, 0.5, 1, M10)),
  vecMfmn = refuse(in_place("vecMfmn", X, y, as.integer(n), 10L, 0.5, M10)),
  IplusMnorm = refuse(in_place("IplusMnorm", Xr, A, 2000L, 2000L, 0.5, 1, M2000)))
.Call("limit_address_space", Inf, PACKAGE = "in_place")

untouched <- identical(M10, rep(-9.75, 100)) && identical(M2000, rep(-9.75, 2000^2))
computes <- identical(vecMfcn(Xs, ys, 0.7, 1.3), before)
saveRDS(list(messages = messages, untouched = untouched, computes = computes), args[2])
