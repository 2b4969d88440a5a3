# Calling the entry points as a C caller would, and watching the process.
# Shared by the tests and the benchmarks (bench/interrupts.R sources this
# file from the repository root).

# The harness of in_place.c (built on first use with test_library() of
# helper-exact.R), for the scripts run in their own process to load.
in_place_lib <- local({
  lib <- NULL
  function() {
    if (is.null(lib)) lib <<- test_library("in_place")()
    lib
  }
})

# Runs Rscript with args in a fresh process that finds the packages of this
# one; returns its exit status.
run_rscript <- function(args) {
  system2(file.path(R.home("bin"), "Rscript"), args,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
}

# Runs interrupted.R (a composite that SIGINT cuts short) in a fresh process,
# in mode "single" or "blocked"; returns the process's exit status and what
# the script recorded.
sigint_run <- function(mode) {
  result <- tempfile(fileext = ".rds")
  status <- run_rscript(c(testthat::test_path("interrupted.R"), mode, in_place_lib()[["path"]],
                          result))
  c(list(status = status), if (file.exists(result)) readRDS(result))
}

# The resident memory of this process in MiB, read from /proc; NA where the
# system has no /proc/self/statm (macOS, Windows).
resident_mb <- function() {
  if (!file.exists("/proc/self/statm") || Sys.which("getconf") == "") return(NA_real_)
  pages <- as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2])
  pages * as.numeric(system2("getconf", "PAGESIZE", stdout = TRUE)) / 2^20
}

# The MiB the allocator holds for live blocks (in_place.c's heap_in_use):
# a leak raises it, while freed memory that the allocator keeps resident
# for reuse does not.  NA where the C library does not say.
heap_mb <- function() {
  in_place_lib()
  .Call("heap_in_use", PACKAGE = "in_place") / 2^20
}

# The names a shared library exports, read with the platform's tool: nm on
# ELF and on Mach-O (whose names carry a leading underscore), objdump -p on a
# Windows DLL.  NULL when the tool is missing.
exported_symbols <- function(path) {
  system <- Sys.info()[["sysname"]]
  tool <- if (system == "Windows") "objdump" else "nm"
  if (Sys.which(tool) == "") return(NULL)
  if (system == "Windows") {
    out <- system2(tool, c("-p", shQuote(path)), stdout = TRUE)
    table <- out[seq(grep("[Ordinal/Name Pointer] Table", out, fixed = TRUE)[1] + 1, length(out))]
    rows <- grep("^\\s*\\[ *[0-9]+\\] ", table, value = TRUE)
    return(sub("^\\s*\\[ *[0-9]+\\] ", "", rows))
  }
  args <- if (system == "Darwin") c("-gU", shQuote(path)) else c("-D", "--defined-only", shQuote(path))
  out <- system2(tool, args, stdout = TRUE)
  symbols <- sub("^.* ", "", out[nzchar(out)])
  if (system == "Darwin") sub("^_", "", symbols) else symbols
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
