# The same inputs give the same doubles, whatever ran before, in whichever
# process, and from forked workers at once.

grid_results <- function(p, thetas) {
  lapply(thetas, function(theta) {
    list(Afc = Afc(p$X, p$y, theta, 1.3), M = IplusMnorm(p$X, Afm(p$X, p$y, theta), theta, 2),
         fm = vecMfmn(p$X, p$y, theta), fc = vecMfcn(p$X, p$y, theta, 1.3))
  })
}
thetas <- c(0, 0.1, 0.7, 3)

test_that("results do not depend on the calls made before", {
  p <- random_cloud(150, 5)
  first <- grid_results(p, thetas)
  q <- random_cloud(77, 2)
  invisible(grid_results(q, c(2, NaN, -1)))
  expect_identical(rev(grid_results(p, rev(thetas))), first)
})

test_that("forked workers and another R process give the serial results", {
  skip_on_os("windows")
  p <- random_cloud(150, 5)
  serial <- grid_results(p, thetas)
  forked <- parallel::mclapply(thetas, function(theta) grid_results(p, theta)[[1]],
                               mc.cores = 2, mc.preschedule = FALSE)
  expect_identical(forked, serial)

  # The other process gets the cloud and the grid function in a file, and
  # finds the package's functions on its own search path.
  files <- tempfile(c("job", "result"), fileext = ".rds")
  job <- grid_results
  environment(job) <- globalenv()
  saveRDS(list(f = job, p = p, thetas = thetas), files[1])
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quorvale))",
               sprintf("job <- readRDS('%s')", files[1]),
               sprintf("saveRDS(job$f(job$p, job$thetas), '%s')", files[2])), script)
  expect_identical(run_rscript(script), 0L)
  expect_identical(readRDS(files[2]), serial)
})
