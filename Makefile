# Entry points for a fresh machine. `make test` is all CI runs: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the fuzz targets, and the threaded components' tests under
# ThreadSanitizer (`make test RACE=0` leaves that last run out); it also builds the Release tree that
# `make run` and `make bench` use. The fuzz, race and Release trees are built beside the unit tests'
# tree and then beside the unit tests, at the lowest priority, on the cores those leave idle. Every
# tree treats a compiler warning as an error (WERROR=OFF for a compiler this was not built with).
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_FUZZ ?= build/fuzz
BUILD_RACE ?= build/race
BUILD_REL ?= build/release
FUZZ_SECONDS ?= 10
RACE ?= 1
WERROR ?= ON
CLANG = -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16

.PHONY: setup test unit fuzz race bench run clean \
  unit-build unit-run fuzz-build fuzz-run race-build race-run release-build later-builds

setup:
	@bash scripts/setup.sh

unit-build: setup
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON -DZOR_WERROR=$(WERROR)
	cmake --build $(BUILD_TEST) -j $(JOBS)

unit-run:
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz-build: setup
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_FUZZ=ON -DZOR_WERROR=$(WERROR) $(CLANG)
	$(NICE) cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets

fuzz-run:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh $(BUILD_FUZZ)

race-build: setup
	cmake -S . -B $(BUILD_RACE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_TSAN=ON -DZOR_WERROR=$(WERROR) $(CLANG)
	$(NICE) cmake --build $(BUILD_RACE) -j $(JOBS)

# Any report fails its test; nothing is suppressed. RACE_SKIP, a ctest regex, leaves tests out.
RACE_SKIP ?=
race-run:
	cd $(BUILD_RACE) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 $(if $(RACE_SKIP),-E '$(RACE_SKIP)')

unit: unit-build
	$(MAKE) --no-print-directory unit-run
fuzz: fuzz-build
	$(MAKE) --no-print-directory fuzz-run
race: race-build
	$(MAKE) --no-print-directory race-run

# One after the other. The fuzz tree, built while the unit tests' tree still is, takes half the
# jobs: two sanitizer builds at full width at once would need twice the memory. The race tree comes
# after it, mostly while the tests run, at full width.
LATER_JOBS ?= $(shell echo $$(( $(JOBS) > 1 ? $(JOBS) / 2 : 1 )))
later-builds:
	$(MAKE) --no-print-directory fuzz-build JOBS=$(LATER_JOBS)
	$(if $(filter 1,$(RACE)),$(MAKE) --no-print-directory race-build)
	$(MAKE) --no-print-directory release-build

# -j2: the unit tests' tree, then its tests, side by side with the later builds. The later builds
# run at nice 19, so they take the cores the tree's build leaves idle (its last batches and links)
# and those the tests leave while they wait, and little else. Setup comes first, alone, since it
# may install packages.
test: setup
	$(MAKE) --no-print-directory -j2 unit later-builds NICE="nice -n 19"
	$(MAKE) --no-print-directory fuzz-run
	$(if $(filter 1,$(RACE)),$(MAKE) --no-print-directory race-run)

# The Release tree, built as a user builds it: all of it for CI (the scenario, the benchmarks and
# every test binary), only what is run for `make bench` and `make run`.
REL_TARGETS ?=
release-build: setup
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOR_WERROR=$(WERROR)
	$(NICE) cmake --build $(BUILD_REL) -j $(JOBS) $(REL_TARGETS)

bench:
	$(MAKE) --no-print-directory release-build REL_TARGETS="--target benchmarks"
	bash scripts/run-bench.sh $(BUILD_REL)

# The end-to-end scenario, the system's one executable, in a Release build.
run:
	$(MAKE) --no-print-directory release-build REL_TARGETS="--target zor_e2e"
	$(BUILD_REL)/tests/zor_e2e

clean:
	rm -rf build
