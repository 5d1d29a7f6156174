# Set-up commands for a fresh clone:
#   make demo   build, then run qor on a fresh copy of the sample board
#   make test   build and run every test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
APT_PACKAGES = cmake g++ make libsqlite3-dev libgtest-dev libbenchmark-dev

.PHONY: all build test demo bench fuzz deps clean

all: build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh examples/run-demo.sh $(BUILD)

bench: build
	@sh bench/run-bench.sh $(BUILD)

fuzz:
	@sh fuzz/run-fuzz.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD)
