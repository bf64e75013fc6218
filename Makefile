# Fresh machine: `make run` starts the agent, `make test` runs every test.
BUILD ?= build
JOBS  ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-linux test-windows windows clean test-asan test-tsan fuzz fuzz-coverage bench

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/marvek-print

# Every test: the Linux ones first, then the Windows executables under wine.
test: test-linux
	$(MAKE) test-windows

test-linux: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE wine

# Cross-builds dist/windows/marvek-print.exe (and the installer) with mingw-w64.
windows:
	scripts/build-windows

test-windows: build windows
	cd $(BUILD) && ctest --output-on-failure -L wine

# Sanitizer suites: the Linux tests built with ASan+UBSan, or with TSan, each
# in a folder of its own.
ASAN_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
# GCC warns that TSan cannot see Asio's atomic fences; a warning, not an error.
TSAN_FLAGS = -fsanitize=thread -Wno-error=tsan
SANITIZER_CTEST ?= -LE 'wine|browser'
# Sanitized code runs several times slower: the load tests take the same
# paths with a tenth of their clients and jobs.
SANITIZER_ENV = MARVEK_LOAD_DIVISOR=10

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARVEK_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_C_FLAGS="$(ASAN_FLAGS)"
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) $(SANITIZER_CTEST)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARVEK_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS="$(TSAN_FLAGS)"
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(SANITIZER_ENV) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) $(SANITIZER_CTEST)

# libFuzzer with clang: each target of fuzz/targets runs FUZZ_SECONDS on a
# copy of its corpus.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(shell awk '/^[a-z]/ {print $$1}' fuzz/targets)
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMARVEK_BUILD_TESTS=OFF -DMARVEK_LIBFUZZER=ON \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)"
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && cp -n fuzz/corpus/$$t/* build-fuzz/corpus/$$t/ 2>/dev/null; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS)s)"; \
	  build-fuzz/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crash-$$t- build-fuzz/corpus/$$t > build-fuzz/$$t.log 2>&1; \
	  rc=$$?; \
	  grep -E '^#[0-9]+.*(INITED|DONE)|^stat::' build-fuzz/$$t.log; \
	  if [ $$rc -ne 0 ]; then tail -n 40 build-fuzz/$$t.log; exit 1; fi; \
	done

# Line coverage of each target's code over its corpus (clang, llvm-cov).
fuzz-coverage: deps
	fuzz/coverage-report

# Figures, not tests. BENCH_PROGRAMS are benchmark executables in
# $(BUILD)/bin that run without arguments and print their figures; then
# bench/run-bench measures the running agent (build/bench/results.md).
BENCH_PROGRAMS ?= cert_bench request_bench

bench: build
	@for p in $(BENCH_PROGRAMS); do echo "== $$p"; $(BUILD)/bin/$$p || exit 1; done
	bench/run-bench

clean:
	rm -rf $(BUILD)
