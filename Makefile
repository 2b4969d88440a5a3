# quorvale: build, demo, tests, check and benchmarks.
#   make demo   install the package into ./lib and run the demo
#   make test   install the package into ./lib and run the tests
#   make check  R CMD check --as-cran on a tarball built from a clean copy;
#               fails on an ERROR or a WARNING
#   make memcheck  the tests under valgrind's memcheck; fails on any invalid
#               access, use of uninitialised memory or leak
#   make ubsan  the tests against a build with the undefined-behaviour
#               sanitizer; fails on any undefined behaviour
#   make docs   regenerate man/ and NAMESPACE from the roxygen comments in R/
#   make bench  install the package into ./lib and run the benchmarks
# Each target first installs R and the R packages it needs when missing
# (Debian's packages; sudo is used when not run as root).

LIB := $(CURDIR)/lib
export R_LIBS := $(LIB)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := r-base-dev r-cran-testthat r-cran-future.apply r-cran-progressr
# R CMD check builds the PDF manual with LaTeX and validates hand-written
# HTML help pages with tidy.
CHECK_APT_PACKAGES := tidy texlive-latex-base texlive-latex-recommended texlive-fonts-recommended

.PHONY: deps check-deps install demo test test-baseline memcheck ubsan check docs bench clean

deps:
	@if ! command -v Rscript >/dev/null 2>&1 || \
	    ! Rscript -e 'quit(status = !all(vapply(c("testthat", "future.apply", "progressr"), requireNamespace, NA, quietly = TRUE)))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(APT_PACKAGES); \
	fi

# Objects in src/ subfolders are not tracked by R's build rules against the
# headers, so every install compiles from scratch.
install: deps clean
	mkdir -p $(LIB)
	R CMD INSTALL --library=$(LIB) .

demo: install
	Rscript inst/examples/demo.R

# The tests run twice: against the package as built (which picks the AVX2
# build of its tile loops where the processor has it) and against a build
# with the baseline code only, so both paths are checked on this machine.
test: install
	Rscript tools/run-tests.R
	$(MAKE) --no-print-directory test-baseline

# $(call install_into,LIB,MAKEVARS): a fresh install of the package into LIB,
# built with the make variables MAKEVARS (printf text; none when empty), and
# src/ cleaned after it.
define install_into
	rm -rf $(1) && mkdir -p $(1)
	printf '$(2)' > $(1).mk
	R_MAKEVARS_USER=$(1).mk R CMD INSTALL --library=$(1) .
	$(MAKE) --no-print-directory clean
endef

BASELINE_LIB := $(CURDIR)/build/baseline-lib
BASELINE_MAKEVARS := CPPFLAGS += -DQUORVALE_BASELINE_ONLY\n
test-baseline: deps clean
	$(call install_into,$(BASELINE_LIB),$(BASELINE_MAKEVARS))
	R_LIBS=$(BASELINE_LIB) Rscript tools/run-tests.R

# The suite under valgrind (about 50 times slower): QUORVALE_MEMCHECK makes
# the long-call tests smaller and skips what valgrind cannot judge.  Then
# the tests of the tile loops once more, against the baseline build (valgrind
# runs the AVX2 one where the processor has it).  Any memcheck error, or
# memory definitely or indirectly lost at exit, makes valgrind end with
# status 3.  The logs go to build/memcheck/.
MEMCHECK_LIB := $(CURDIR)/build/memcheck-lib
MEMCHECK_LOG := $(CURDIR)/build/memcheck
VALGRIND := valgrind --error-exitcode=3 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --log-file=$(MEMCHECK_LOG)/valgrind.%p.log
MEMCHECK_RUN := QUORVALE_MEMCHECK=1 R -d "$(VALGRIND)" --vanilla --slave -f tools/run-tests.R
memcheck: deps clean
	@command -v valgrind >/dev/null 2>&1 || { \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends valgrind; }
	rm -rf $(MEMCHECK_LOG) && mkdir -p $(MEMCHECK_LOG)
	$(call install_into,$(MEMCHECK_LIB),)
	$(call install_into,$(BASELINE_LIB),$(BASELINE_MAKEVARS))
	R_LIBS=$(MEMCHECK_LIB) $(MEMCHECK_RUN); status=$$?; \
	  R_LIBS=$(BASELINE_LIB) QUORVALE_TEST_FILTER='kernel-matrix|reduction$$|composite' \
	    $(MEMCHECK_RUN) || status=$$?; \
	  echo "valgrind, over the R processes and their forked workers:"; \
	  grep -h 'ERROR SUMMARY\|definitely lost\|indirectly lost' $(MEMCHECK_LOG)/*.log | \
	    sed 's/^==[0-9]*== *//' | sort | uniq -c; \
	  exit $$status

# GCC's UndefinedBehaviorSanitizer (signed overflow, out-of-range shifts,
# misaligned or null access, ...), which valgrind does not see: the first
# finding aborts the test run.
UBSAN_LIB := $(CURDIR)/build/ubsan-lib
UBSAN_MAKEVARS := CXX17FLAGS = -g -O1 -fsanitize=undefined -fno-sanitize-recover=undefined\nLDFLAGS += -fsanitize=undefined\n
ubsan: deps clean
	$(call install_into,$(UBSAN_LIB),$(UBSAN_MAKEVARS))
	R_LIBS=$(UBSAN_LIB) Rscript tools/run-tests.R

bench: install
	Rscript bench/run.R

check-deps: deps
	@if ! command -v tidy >/dev/null 2>&1 || ! command -v pdflatex >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(CHECK_APT_PACKAGES); \
	fi

# The check runs offline.  --as-cran turns the check for future file
# timestamps on whatever _R_CHECK_FUTURE_FILE_TIMESTAMPS_ says;
# _R_CHECK_SYSTEM_CLOCK_=FALSE keeps it to the local clock instead of asking
# a time server.  The check of dependencies reads the index of the package
# repository set in R's options: an empty local one stands in for CRAN.
# The PDF manual is set in Times (R_RD4PDF) rather than with the
# inconsolata font, which only Debian's very large texlive-fonts-extra has.
# The one NOTE to expect is about native routine registration: the routines
# are found by their symbol names, on purpose.
CHECK_DIR := $(CURDIR)/build/check
check: check-deps clean
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)/quorvale $(CHECK_DIR)/repo/src/contrib
	git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t $(CHECK_DIR)/quorvale
	touch $(CHECK_DIR)/repo/src/contrib/PACKAGES
	printf 'options(repos = c(CRAN = "file://%s/repo"))\n' '$(CHECK_DIR)' > $(CHECK_DIR)/offline.Rprofile
	cd $(CHECK_DIR) && R CMD build --no-build-vignettes quorvale
	cd $(CHECK_DIR) && R_PROFILE_USER=$(CHECK_DIR)/offline.Rprofile \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  _R_CHECK_SYSTEM_CLOCK_=FALSE R_RD4PDF=times,hyper \
	  R CMD check --as-cran quorvale_*.tar.gz
	@if grep -q '^Status:.*WARNING' $(CHECK_DIR)/quorvale.Rcheck/00check.log; then \
	  echo "make check: R CMD check gave a WARNING:"; \
	  grep -A6 'WARNING$$' $(CHECK_DIR)/quorvale.Rcheck/00check.log; \
	  exit 1; \
	fi

docs:
	@if ! Rscript -e 'quit(status = !requireNamespace("roxygen2", quietly = TRUE))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends r-cran-roxygen2; \
	fi
	Rscript -e 'roxygen2::roxygenise()'

clean:
	rm -f src/*.o src/*/*.o src/*.so src/*.dll
