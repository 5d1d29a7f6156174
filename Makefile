# Set-up commands for a fresh clone:
#   make demo      build, then run qor on a fresh copy of the sample board
#   make test      build and run every test
#   make install   install under PREFIX (default /usr/local), staged under
#                  DESTDIR when given: make install PREFIX=/usr DESTDIR=/tmp/root
#   make package   the Debian package, build/package/qor_<version>_<arch>.deb
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
APT_PACKAGES = cmake g++ make libsqlite3-dev libgtest-dev libbenchmark-dev
# What `make package` needs besides: dpkg-shlibdeps works out the package's
# dependencies, and CPack finds the programs to look at with file.
PACKAGE_APT_PACKAGES = dpkg-dev file

.PHONY: all build test demo bench fuzz fuzz-long fuzz-coverage deps package-deps check-packages install package clean

all: build

deps:
	@$(MAKE) --no-print-directory check-packages PACKAGES="$(APT_PACKAGES)"

package-deps:
	@$(MAKE) --no-print-directory check-packages PACKAGES="$(PACKAGE_APT_PACKAGES)"

check-packages:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Missing Debian packages:$$missing"; \
	  echo "Install them with: sudo apt-get install -y$$missing"; \
	  exit 1; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# On a terminal CTest shows its progress on one line (--progress), a failing
# test prints what failed (--output-on-failure, with GoogleTest's brief
# output); redirected, every test gets its line. Each skipped test is then
# named with its reason.
test: build
	@cd $(BUILD) || exit 1; status=0; \
	GTEST_BRIEF=1 ctest --progress --output-on-failure -j $(JOBS) || status=$$?; \
	sh $(CURDIR)/tools/show_skips.sh .; exit $$status

demo: build
	@sh examples/run-demo.sh $(BUILD)

bench: build
	@sh bench/run-bench.sh $(BUILD)

fuzz:
	@sh fuzz/run-fuzz.sh $(or $(FUZZ_SECONDS),60)

# Every fuzz target in parallel for HOURS hours (a fraction is fine) on its
# long-run corpus under build-fuzz/long-corpus/, kept between runs; new finds
# are merged, minimised, into the archives fuzz/corpus/<target>.tar.gz at the end.
fuzz-long:
	@sh fuzz/run-fuzz.sh --long $(or $(HOURS),1)

# A coverage report of src/ from the long-run corpora (or the committed
# ones): build-cov/coverage/ (per-file report and HTML).
fuzz-coverage:
	@sh fuzz/coverage.sh

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: build | package-deps
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/package/*.deb

clean:
	rm -rf $(BUILD)
