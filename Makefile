# The README's commands. Each configuration lives in build/<config>; dist/ inside it is laid out as installed.
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Tests run the Debian tools the package list installs (python3 with its python3-* modules), not
# whatever interpreter comes first on the caller's PATH.
TEST_PATH := PATH=/usr/bin:/bin:$(PATH)

.PHONY: all deps build test test-tsan demo bench fuzz clean

all: build

deps:
	@scripts/install-deps

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_TESTS=OFF

build/test/build.ninja: | deps
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVEX_SANITIZE="address;undefined" -DVEX_BENCH=OFF

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVEX_SANITIZE=thread -DVEX_BENCH=OFF

build/fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DVEX_FUZZ=ON -DVEX_TESTS=OFF -DVEX_BENCH=OFF

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	$(TEST_PATH) ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir build/test --output-on-failure -j $(JOBS)

test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	$(TEST_PATH) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	    ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

demo: build
	@$(TEST_PATH) python3 demo/run_demo.py --helper build/release/dist/BRT-VEX

bench: build
	@while read -r exe; do \
	    [[ -n "$$exe" ]] || continue; \
	    "$$exe" --benchmark_format=console --benchmark_counters_tabular=false 2>/dev/null | grep -E '^BM_|^[A-Za-z].*/|ns ' || true; \
	done < build/release/bench-targets.txt
	@$(TEST_PATH) python3 bench/throughput/run_throughput.py --build build/release

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	@while read -r exe seeds; do \
	    [[ -n "$$exe" ]] || continue; \
	    work=build/fuzz/corpus/$$(basename "$$exe"); mkdir -p "$$work"; \
	    echo "fuzz: $$(basename "$$exe") for $(FUZZ_SECONDS) s"; \
	    "$$exe" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 "$$work" "$$seeds"; \
	done < build/fuzz/fuzz-targets.txt

clean:
	rm -rf build
