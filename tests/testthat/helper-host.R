# Calling the entry points as a C caller would, and watching the process.

# The harness of in_place.c, for refused_scratch.R to load in its own process.
in_place_lib <- test_library("in_place")

# Runs Rscript with args in a fresh process that finds the packages of this
# one; returns its exit status.
run_rscript <- function(args) {
  system2(file.path(R.home("bin"), "Rscript"), args,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
}

resident_mb <- function() {
  pages <- as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2])
  pages * as.numeric(system("getconf PAGESIZE", intern = TRUE)) / 2^20
}

# Set when the suite runs under valgrind, which is some 50 times slower and
# does long double arithmetic in double precision.
under_memcheck <- function() nzchar(Sys.getenv("QUORVALE_MEMCHECK"))

# Runs call() under an elapsed-time limit, which R raises as an error at the
# call's next interrupt check; returns the error message (NULL when the call
# finished) and how many seconds after the limit the call ended.
abandon <- function(call, limit) {
  start <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  message <- tryCatch({ call(); NULL }, error = conditionMessage)
  list(message = message, late = proc.time()[["elapsed"]] - start - limit)
}
