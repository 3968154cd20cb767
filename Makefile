# The newcomer's commands: `make run` and `make test` (see README.md).
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build test test-stress run clean bench fuzz test-asan test-tsan test-extra soak package test-package

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite three times in a row beside a load of two busy processes
# per core (STRESS_RUNS, STRESS_LOAD to change); names every test that failed
# in any run, with its output.
test-stress: build
	@scripts/test-stress.sh $(BUILD)

run: build
	@scripts/run.sh $(BUILD)

# Benchmarks against same-run baselines; writes bench/RESULTS.md.
bench: configure
	@scripts/bench.sh $(BUILD)

# libFuzzer targets (clang), each for a bounded time (FUZZ_SECONDS each).
fuzz: deps
	@scripts/fuzz.sh build-fuzz

# The suites under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# multi-threaded suites under ThreadSanitizer, each in its own build folder.
test-asan: deps
	@scripts/sanitize.sh asan build-asan

test-tsan: deps
	@scripts/sanitize.sh tsan build-tsan

# The short fuzz and sanitizer passes CI runs after `make test`.
test-extra: deps
	@scripts/test-extra.sh

# Three nodes, random faults, about ten minutes (SOAK_SECONDS to change).
soak: build
	@scripts/soak.sh $(BUILD)

# Debian packages of the program (and of its window, when built) in $(BUILD).
package: build
	@cmake --build $(BUILD) --target package

# Installs the package with dpkg -i into a fresh Debian 12 root (debootstrap,
# root only) and starts it there in browser mode on the local tailnet.
# Takes minutes (the base system is fetched once, then reused), so it runs
# here and in CI, not in `make test`.
test-package: package
	@scripts/test-package.sh $(BUILD)

clean:
	rm -rf $(BUILD)
