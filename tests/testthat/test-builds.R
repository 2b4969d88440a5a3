# The AVX2 and the baseline (SSE2) builds of the tile loops give the same
# doubles.  `make test` runs the baseline build first with
# QUORVALE_SAVE_BUILD_RESULTS=FILE, and this test saves its results there;
# the run of the package as built then has QUORVALE_COMPARE_BUILD_RESULTS=FILE
# and compares its own results with them, identical() entry by entry.
# Elsewhere (R CMD check, make memcheck, a run of the tests by hand) there is
# no other build to compare with, and the test skips.

# Sizes on both sides of the loops' block edges, each +-1: the lanes of a
# vector (2 doubles in the baseline build, 4 in the AVX2 one: lanes.h), a
# block of lanes and the kernel tile's distance blocks (8 and 16 points:
# lane_block, distance_block), the tile edge (64, block_sizes.h, walked by
# tile_walk.h), the largest n with compensated pair sums (two tiles: 128) and
# a chunk of rows of the final product (256, block_sizes.h); for d, the
# coordinate groups of one vector, the coordinate block and the panel of the
# product (8) and two panels.
build_sizes_n <- c(1:5, 7:9, 15:17, 63:65, 127:129, 255:257)
build_sizes_d <- c(1:5, 7:9, 15:17)
# The constants these sizes come from, as the sources state them (checked
# below when the sources are at hand).
build_constants <- c(tile_edge = 64, lane_block = 8, coordinate_block = 8, panel_width = 8,
                     chunk_rows = 256)

# The outputs of the six entry points at one size through .C: the kernel
# matrices on a cloud of mixed scales; the reductions of the Afc matrix and
# of an asymmetric matrix of mixed signs, on that cloud and on one offset
# from the origin (the reduction then works on the centred points and the
# skew of A); the composites on both clouds.
build_outputs <- function(n, d) {
  set.seed(1000 * n + d)
  X <- matrix(rnorm(n * d), n) * rep(10^runif(d, -1, 1), each = n)
  offset <- 5 + X / max(abs(X)) / 4
  y <- rnorm(n)
  A_mixed <- matrix(rnorm(n * n), n)
  n <- as.integer(n); d <- as.integer(d)
  theta <- 1 / d; theta_y <- 0.8; s <- 1.3
  last <- function(res) res[[length(res)]]
  kernel <- function(name, ...) last(call_c(name, X, y, n, d, ..., double(n * n)))
  reduce <- function(name, X, A) last(call_c(name, X, A, n, d, theta, s, double(d * d)))
  composite <- function(name, X, ...) last(call_c(name, X, y, n, d, ..., double(d * d)))
  A_fc <- kernel("Afc", theta, theta_y)
  list(Afm = kernel("Afm", theta), Afc = A_fc,
       Mnorm = reduce("Mnorm", X, A_fc), IplusMnorm = reduce("IplusMnorm", X, A_fc),
       `Mnorm, asymmetric A` = reduce("Mnorm", X, A_mixed),
       `IplusMnorm, asymmetric A` = reduce("IplusMnorm", X, A_mixed),
       `Mnorm, asymmetric A, offset cloud` = reduce("Mnorm", offset, A_mixed),
       `IplusMnorm, asymmetric A, offset cloud` = reduce("IplusMnorm", offset, A_mixed),
       vecMfmn = composite("vecMfmn", X, theta), vecMfcn = composite("vecMfcn", X, theta, theta_y),
       `vecMfmn, offset cloud` = composite("vecMfmn", offset, theta),
       `vecMfcn, offset cloud` = composite("vecMfcn", offset, theta, theta_y))
}

build_results <- function() {
  grid <- expand.grid(d = build_sizes_d, n = build_sizes_n)
  results <- lapply(seq_len(nrow(grid)), function(r) build_outputs(grid$n[r], grid$d[r]))
  setNames(results, sprintf("n = %d, d = %d", grid$n, grid$d))
}

# The first entry in which `now` differs from `saved`, as a sentence; NULL
# when every output is identical.
first_difference <- function(now, saved) {
  if (!identical(names(now), names(saved))) return("the two runs computed different sizes")
  both <- function(v) sprintf("%a (%.17g)", v, v)
  for (size in names(saved)) {
    for (what in names(saved[[size]])) {
      a <- saved[[size]][[what]]; b <- now[[size]][[what]]
      if (identical(a, b)) next
      if (length(a) != length(b))
        return(sprintf("%s at %s: %d entries in the baseline build, %d in this one", what, size,
                       length(a), length(b)))
      i <- which(!mapply(identical, a, b))[1]
      return(sprintf("%s at %s, entry %d: baseline build %s, this build %s", what, size, i,
                     both(a[i]), both(b[i])))
    }
  }
  NULL
}

test_that("the sizes follow the block edges of the sources", {
  dir <- test_path("..", "..", "src", "matrices")
  skip_if_not(dir.exists(dir), "the sources are not at hand")
  text <- unlist(lapply(list.files(dir, "[.]h$", full.names = TRUE), readLines))
  value_of <- function(name) {
    line <- grep(sprintf("^constexpr [a-z_:]+ %s = [0-9]+;", name), text, value = TRUE)
    as.numeric(sub(".*= *([0-9]+);.*", "\\1", line))
  }
  for (name in names(build_constants))
    expect_identical(value_of(name), build_constants[[name]],
                     label = paste(name, "in src/matrices/*.h"))
  expect_setequal(value_of("lane_width"), c(2, 4))
})

test_that("the two builds give identical results", {
  save_to <- Sys.getenv("QUORVALE_SAVE_BUILD_RESULTS")
  compare_to <- Sys.getenv("QUORVALE_COMPARE_BUILD_RESULTS")
  skip_if(!nzchar(save_to) && !nzchar(compare_to),
          "no results of the other build to compare with (make test saves and compares them)")
  library <- normalizePath(find.package("quorvale"))
  if (nzchar(save_to)) {
    saveRDS(list(library = library, results = build_results()), save_to, compress = FALSE)
    expect_true(file.exists(save_to))
    return(invisible())
  }
  expect_true(file.exists(compare_to), label = paste("the other build's results", compare_to))
  if (!file.exists(compare_to)) return(invisible())
  saved <- readRDS(compare_to)
  expect_false(identical(saved$library, library),
               label = paste("the other build's results came from this build,", library))
  difference <- first_difference(build_results(), saved$results)
  expect(is.null(difference), paste("the builds differ:", difference))
})
