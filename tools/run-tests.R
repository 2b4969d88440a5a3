# Runs the tests against the installed package and ends with one summary line,
# "N passed, N failed, N skipped" (counting tests); exits 1 when any failed.
# QUORVALE_TEST_FILTER, when set, is a regular expression that picks the test
# files by name (as testthat's filter).
library(testthat)
library(quorvale)
filter <- Sys.getenv("QUORVALE_TEST_FILTER")
res <- as.data.frame(test_dir("tests/testthat", package = "quorvale",
                              filter = if (nzchar(filter)) filter,
                              load_package = "installed", stop_on_failure = FALSE))
bad <- res$failed > 0 | res$error
skipped <- !bad & res$skipped
cat(sprintf("%d passed, %d failed, %d skipped\n",
            sum(!bad & !skipped), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1L else 0L)
