# The files of R/ in layers, as DESIGN.md's table puts them: each file may
# use what its own layer and the layers below define, never a layer above,
# and the files of one layer use each other without a circle.

# The functions and values each file defines at its top level, and for each
# of those the names it uses that no local binding of its own provides
# (codetools resolves the scopes: arguments, locals, nested functions).
r_dir <- test_path("..", "..", "R")
design <- test_path("..", "..", "DESIGN.md")

file_uses <- function(path) {
  defined <- character()
  uses <- list()
  for (e in parse(path, keep.source = FALSE)) {
    name <- NA_character_
    value <- e
    if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]])) {
      name <- as.character(e[[2L]])
      defined <- c(defined, name)
      value <- e[[3L]]
    }
    fun <- if (is.call(value) && identical(value[[1L]], as.name("function")))
             eval(value, baseenv())
           else eval(call("function", NULL, value), baseenv())
    uses[[length(uses) + 1L]] <- list(name = name, globals = codetools::findGlobals(fun))
  }
  list(defined = defined, uses = uses)
}

# The layer of each file, from the table of DESIGN.md: rows
# | `R/file.R` | <rank> <layer> | ... |
design_layers <- function(path) {
  rows <- regmatches(readLines(path), regexec("^\\| `R/([^`]+[.]R)` \\| ([0-9]) ([a-z ]+?) \\|",
                                              readLines(path)))
  rows <- do.call(rbind, rows[lengths(rows) == 4L])
  data.frame(file = rows[, 2L], rank = as.integer(rows[, 3L]), layer = rows[, 4L])
}

# The uses of names defined in other files: a row per (file, function, name
# used, file that defines it).
cross_file_uses <- function(files, dir = r_dir) {
  parsed <- lapply(setNames(file.path(dir, files), files), file_uses)
  owner <- unlist(lapply(files, function(f)
    setNames(rep(f, length(parsed[[f]]$defined)), parsed[[f]]$defined)))
  rows <- lapply(files, function(f) lapply(parsed[[f]]$uses, function(u) {
    g <- intersect(u$globals, names(owner))
    g <- g[owner[g] != f]
    if (length(g)) data.frame(file = f, fun = u$name, uses = g, defined_in = owner[g],
                              row.names = NULL)
  }))
  do.call(rbind, unlist(rows, recursive = FALSE))
}

# The strongly connected sets of a directed graph (Tarjan) of more than one
# node: its circles.
circles <- function(nodes, edges) {
  index <- setNames(rep(NA_integer_, length(nodes)), nodes)
  low <- index
  stack <- character()
  on_stack <- setNames(rep(FALSE, length(nodes)), nodes)
  counter <- 0L
  found <- list()
  visit <- function(v) {
    counter <<- counter + 1L
    index[v] <<- low[v] <<- counter
    stack <<- c(stack, v)
    on_stack[v] <<- TRUE
    for (w in edges$to[edges$from == v]) {
      if (is.na(index[w])) {
        visit(w)
        low[v] <<- min(low[v], low[w])
      } else if (on_stack[w]) low[v] <<- min(low[v], index[w])
    }
    if (low[v] == index[v]) {
      at <- match(v, stack)
      part <- stack[at:length(stack)]
      stack <<- stack[seq_len(at - 1L)]
      on_stack[part] <<- FALSE
      if (length(part) > 1L) found[[length(found) + 1L]] <<- sort(part)
    }
  }
  for (v in nodes) if (is.na(index[v])) visit(v)
  found
}

test_that("every file of R/ has a layer, and no call goes up a layer or round a circle", {
  skip_if_not(dir.exists(r_dir) && file.exists(design), "the package sources are not at hand")
  skip_if(Sys.getenv("QUORVALE_BUILD") == "baseline", "it reads the sources: once, not per build")
  skip_if_not_installed("codetools")
  files <- sort(list.files(r_dir, pattern = "[.]R$"))
  layers <- design_layers(design)
  expect_identical(sort(layers$file), files,
                   label = "the files of DESIGN.md's table of layers")
  expect_false(anyDuplicated(layers$file) > 0, label = "a file listed twice in the table")
  uses <- cross_file_uses(intersect(files, layers$file))
  rank <- setNames(layers$rank, layers$file)
  name <- setNames(layers$layer, layers$file)
  up <- uses[rank[uses$file] < rank[uses$defined_in], , drop = FALSE]
  expect_identical(
    sprintf("%s (layer %s): %s uses %s of %s (layer %s)", up$file, name[up$file],
            ifelse(is.na(up$fun), "top-level code", up$fun), up$uses, up$defined_in,
            name[up$defined_in]),
    character(), label = "uses of a layer above")
  same <- unique(uses[rank[uses$file] == rank[uses$defined_in], c("file", "defined_in")])
  found <- circles(files, data.frame(from = same$file, to = same$defined_in))
  expect_identical(vapply(found, function(part) {
    inside <- uses[uses$file %in% part & uses$defined_in %in% part, , drop = FALSE]
    sprintf("a circle in layer %s through %s: %s", name[part[1L]], paste(part, collapse = ", "),
            paste(sprintf("%s uses %s of %s", inside$file, inside$uses, inside$defined_in),
                  collapse = "; "))
  }, ""), character(), label = "circles among the files of one layer")
})

test_that("the reading of the files finds an upward use and a circle", {
  # A fixture of three files: b.R above a.R uses a.R (allowed), a.R uses
  # c.R of its own layer, which uses a.R back (a circle), and a.R uses a
  # local variable named like b.R's function (not a use).
  dir <- tempfile("layers")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(c("f <- function(x) g(x) + h(x)", "k <- function() { top <- 1; top }"),
             file.path(dir, "a.R"))
  writeLines("top <- function() f(1)", file.path(dir, "b.R"))
  writeLines("g <- function(x) k()\nh <- function(x) x", file.path(dir, "c.R"))
  uses <- cross_file_uses(c("a.R", "b.R", "c.R"), dir)
  expect_setequal(paste(uses$file, uses$fun, uses$uses, uses$defined_in),
                  c("a.R f g c.R", "a.R f h c.R", "b.R top f a.R", "c.R g k a.R"))
  expect_identical(circles(c("a.R", "b.R", "c.R"),
                           data.frame(from = c("a.R", "c.R", "b.R"), to = c("c.R", "a.R", "a.R"))),
                   list(c("a.R", "c.R")))
})
