# The C helpers of the benchmarks (bench/timing.c, bench/reference.c) built
# with R CMD SHLIB into bench/build as the shared object `name` and loaded;
# returns the DLL.  Sourced by bench/run.R and bench/wide.R from the
# repository root.
build_bench_library <- function(sources, name, bench = "bench") {
  build <- file.path(bench, "build")
  dir.create(build, showWarnings = FALSE)
  file.copy(file.path(bench, sources), build, overwrite = TRUE)
  so <- paste0(name, .Platform$dynlib.ext)
  old <- setwd(build)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", so, sources), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status")))
    stop("building ", paste(sources, collapse = " and "), " failed:\n",
         paste(log, collapse = "\n"))
  dyn.load(normalizePath(so))
}
