# A fit run on the sequential plan and on two multisession workers, to
# compare: list(sequential, parallel).  The caller's plan is restored.
on_two_plans <- function(run) {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  parallel <- run()
  future::plan(future::sequential)
  list(sequential = sequential, parallel = parallel)
}
