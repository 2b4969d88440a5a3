# quorvale: build, demo, tests, check and benchmarks.
#   make demo   install the package into ./lib and run the demo
#   make test   install the package into ./lib and run the tests
#   make check  R CMD check --as-cran on a tarball built from a clean copy
#   make bench  install the package into ./lib and run the benchmarks
# Each target first installs R and the R packages it needs when missing
# (Debian's packages; sudo is used when not run as root).

LIB := $(CURDIR)/lib
export R_LIBS := $(LIB)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := r-base-dev r-cran-testthat

.PHONY: deps install demo test test-baseline check bench clean

deps:
	@if ! command -v Rscript >/dev/null 2>&1 || \
	    ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then \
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

BASELINE_LIB := $(CURDIR)/build/baseline-lib
test-baseline: deps clean
	mkdir -p $(BASELINE_LIB)
	printf 'CPPFLAGS += -DQUORVALE_BASELINE_ONLY\n' > build/baseline.mk
	R_MAKEVARS_USER=$(CURDIR)/build/baseline.mk R CMD INSTALL --library=$(BASELINE_LIB) .
	$(MAKE) --no-print-directory clean
	R_LIBS=$(BASELINE_LIB) Rscript tools/run-tests.R

bench: install
	Rscript bench/run.R

check: deps clean
	rm -rf build/check && mkdir -p build/check/quorvale
	git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t build/check/quorvale
	cd build/check && R CMD build --no-build-vignettes quorvale && \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  R CMD check --as-cran --no-manual quorvale_*.tar.gz

clean:
	rm -f src/*.o src/*/*.o src/*.so src/*.dll
