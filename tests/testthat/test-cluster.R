# The package's parallel work on a real batch scheduler: a one-node Slurm
# that `make test-cluster` starts (tools/local-slurm.sh), reached through
# future.batchtools with the package's template.  Each job costs a second
# or two, so the cases are few and small.

skip_unless_cluster <- function() {
  skip_if(Sys.getenv("QUORVALE_SLURM") != "1", "no Slurm started by make test-cluster")
  skip_if_not_installed("future.batchtools")
}

# A Slurm plan with the package's template; its registries go to the
# cluster's temporary folder.
slurm_plan <- function(...) {
  options(future.cache.path = Sys.getenv("R_FUTURE_CACHE_PATH"))
  future::plan(future.batchtools::batchtools_slurm,
               template = system.file("templates", "slurm.tmpl", package = "quorvale"), ...)
}

test_that("blocked composites on Slurm: the same double as multicore and sequential", {
  skip_unless_cluster()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  p <- random_cloud(900, 3)
  runs <- function() list(vecMfcn(p$X, p$y, 0.4, 1.1, blocks = 7),
                          vecMfmn(p$X, p$y, 0.4, blocks = 13))
  sequential <- runs()
  future::plan(future::multicore, workers = 2)
  multicore <- runs()
  # Three jobs a call, whatever the work is worth.
  old_options <- options(quorvale.future_overhead = 0)
  on.exit(options(old_options), add = TRUE)
  slurm_plan(workers = 3)
  slurm <- runs()
  expect_identical(multicore, sequential)
  expect_identical(slurm, sequential)
})

test_that("sdr() with a seed on Slurm is the sequential fit, whatever the jobs' BLAS threads", {
  skip_unless_cluster()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(12)
  X <- matrix(rnorm(300 * 4), 300)
  y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.2 * rnorm(300)
  fit <- function() unclass(sdr(x = X, y = y, B = 19, seed = 7))[
    c("directions", "eigenvalues", "M", "criterion", "permutation", "dimension")]
  sequential <- fit()
  for (threads in c(1, 4)) {
    slurm_plan(resources = list(blas.threads = threads))
    expect_identical(fit(), sequential, label = sprintf("jobs with %d BLAS threads", threads))
  }
})

test_that("a job cancelled mid-call: an error naming its tasks and the scheduler's reason", {
  skip_unless_cluster()
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(quorvale.future_overhead = 0)
  on.exit(options(old_options), add = TRUE)
  set.seed(3)
  n <- 30000   # two jobs of some three seconds each
  X <- matrix(rnorm(n * 3), n)
  y <- rnorm(n)
  reference <- vecMfcn(X, y, 0.3, 1, blocks = 7)
  slurm_plan(workers = 2)
  # A second after the first job starts running, scancel it.
  system(paste("sh -c 'for i in $(seq 600); do",
               "id=$(squeue -h -t R -o %i | head -n 1);",
               "if [ -n \"$id\" ]; then sleep 1; scancel \"$id\"; break; fi; sleep 0.1; done' &"))
  setTimeLimit(elapsed = 120, transient = TRUE)  # a hang fails the test instead of CI
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  expect_error(vecMfcn(X, y, 0.3, 1, blocks = 7),
               paste0("^tasks [0-9, ]+ of 14 \\(one worker's share\\) failed: BatchtoolsExpiration",
                      ".*CANCELLED"),
               class = "quorvale_task_error")
  setTimeLimit(elapsed = Inf)
  expect_identical(vecMfcn(X, y, 0.3, 1, blocks = 7), reference)
})
