# Entry points for a fresh machine. `make test` is all CI runs.
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_FUZZ ?= build/fuzz
BUILD_REL ?= build/release
FUZZ_SECONDS ?= 10

.PHONY: setup test unit fuzz bench run clean

setup:
	@bash scripts/setup.sh

unit: setup
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_SANITIZE=ON -DZOR_WERROR=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz: setup
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOR_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh $(BUILD_FUZZ)

test: unit fuzz

bench: setup
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS) --target benchmarks
	bash scripts/run-bench.sh $(BUILD_REL)

# The end-to-end scenario, the system's one executable, in a Release build.
run: setup
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS) --target zor_e2e
	$(BUILD_REL)/tests/zor_e2e

clean:
	rm -rf build
