# The test build of the lanes exp (exp_lanes_check.cpp, compiled from the
# package sources), the interposable exp (exp_shim.c), and exp correctly
# rounded through bc.

package_source <- function(...) test_path("..", "..", ...)

# Skips unless the sources are at hand on x86-64 Linux, outside valgrind.
skip_unless_lanes_exp_testable <- function() {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(R.version$arch == "x86_64", "the lanes exp exists on x86-64 only")
  skip_if(under_memcheck(), "it checks 10^8 arguments, or runs other processes")
  skip_if_not(file.exists(package_source("src", "matrices", "exp_lanes.h")),
              "the package sources are not at hand")
}

# Compiles the test build once per run and loads it.
exp_lanes_check_lib <- local({
  lib <- NULL
  function() {
    if (is.null(lib)) {
      dir <- tempfile("exp_lanes_check")
      dir.create(dir)
      file.copy(test_path("exp_lanes_check.cpp"), dir)
      writeLines(c("CXX_STD = CXX17",
                   paste0("PKG_CPPFLAGS = -I", normalizePath(package_source("src", "matrices")))),
                 file.path(dir, "Makevars"))
      owd <- setwd(dir); on.exit(setwd(owd))
      status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "exp_lanes_check.cpp"),
                        stdout = FALSE, stderr = FALSE)
      so <- file.path(dir, paste0("exp_lanes_check", .Platform$dynlib.ext))
      if (status != 0 || !file.exists(so)) stop("could not build exp_lanes_check.cpp")
      lib <<- dyn.load(so)
    }
    lib
  }
})

lanes_call <- function(name, ...) {
  exp_lanes_check_lib()
  .Call(name, ..., PACKAGE = "exp_lanes_check")
}

# exp_shim.c as a shared object of its own, without R.
exp_shim <- local({
  so <- NULL
  function() {
    if (is.null(so)) {
      cc <- strsplit(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE),
                     " +")[[1]]
      out <- tempfile("exp_shim", fileext = ".so")
      status <- system2(cc[1], c(cc[-1], "-O2", "-shared", "-fPIC", "-o", shQuote(out),
                                 shQuote(test_path("exp_shim.c")), "-ldl"))
      if (status != 0) stop("could not build exp_shim.c")
      so <<- out
    }
    so
  }
})

# The bits of exp(x), correctly rounded, through bc at 400 digits (enough for
# exp down to 1e-222) and tools/exp-bits.bc; x finite with |x| < 512.
exp_correctly_rounded_bits <- function(x) {
  e <- floor(log2(abs(x)))
  m <- sprintf("%.0f", x / 2^(e - 52))  # an integer: x = m 2^(e - 52)
  exact <- ifelse(e >= 52, sprintf("%s * 2^%d", m, e - 52), sprintf("%s / 2^%d", m, 52 - e))
  program <- c("scale = 400", sprintf("z = hex16(double_bits(e(%s))); print \"\\n\"", exact))
  out <- system2("bc", c("-lq", shQuote(package_source("tools", "exp-bits.bc"))),
                 input = program, stdout = TRUE)
  out[nzchar(out)]
}

# Runs shimmed_exp.R with exp interposed by the table {argument, value} and
# the arguments ts of its kernels; returns what it recorded.
run_with_exp <- function(argument, value, ts) {
  table <- tempfile(fileext = ".txt")
  writeLines(paste(lanes_call("bits_hex", argument), lanes_call("bits_hex", value)), table)
  args <- tempfile(fileext = ".rds")
  saveRDS(ts, args)
  result <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(test_path("shimmed_exp.R")),
                      shQuote(exp_lanes_check_lib()[["path"]]),
                      shQuote(test_path("helper-reference.R")), shQuote(args), shQuote(result)),
                    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                            paste0("LD_PRELOAD=", exp_shim()), paste0("QUORVALE_EXP_SHIM=", table)))
  if (status != 0 || !file.exists(result)) stop("shimmed_exp.R failed")
  readRDS(result)
}
