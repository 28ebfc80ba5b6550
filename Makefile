# Entry points: `make run` and `make test` do everything on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: deps deps-test deps-fuzz configure configure-test programs build run test bench clean \
	build-asan test-asan test-tsan fuzz

# The packages in three sets (scripts/deps.sh): what building and running the
# programs needs, then what the tests and benchmarks add, or the fuzzers.
deps:
	@bash scripts/deps.sh programs

deps-test:
	@bash scripts/deps.sh test

deps-fuzz:
	@bash scripts/deps.sh fuzz

# A new build directory is configured for the programs alone, which needs
# none of the test packages; configure-test turns the tests on in it.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=OFF; \
	fi

configure-test: deps-test
	@if ! grep -qx 'BUILD_TESTING:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt 2>/dev/null || \
	    [ ! -f $(BUILD_DIR)/build.ninja ]; then \
		cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON; \
	fi

# The programs alone: the daemon, the client and the emitter beside it (a
# copy made when the build is configured). `make run` needs nothing more.
programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quarnd quarn

# Everything of the default build: the programs and both test programs.
build: configure-test
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: programs
	@exec $(BUILD_DIR)/daemon/quarnd

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The benchmarks are not part of the default build: this target builds them
# (and the programs they start) before running them.
bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bash bench/run.sh $(BUILD_DIR)

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (test-asan) or under ThreadSanitizer (test-tsan), each in its own build
# directory; any report fails the run (the daemons the tests start are
# instrumented too). Each test's time limit is set where the tests are
# declared (tests/CMakeLists.txt). build-asan builds the ASan/UBSan
# directory without running the suite.
build-asan: deps-test
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=address
	@cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	@cd build-asan && ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

test-tsan: deps-test
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=thread
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (fuzz/) built with clang in build-fuzz, each run for
# FUZZ_SECONDS on a scratch copy of its seed corpus (FUZZ_JOBS at a time);
# fails when any of them finds a fault. FUZZ_TARGETS picks some of them.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?= request config glob normalizer lua_convert rtnetlink dbus_json udev podman git compositor

fuzz: deps-fuzz
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUARN_FUZZ=ON -DBUILD_TESTING=OFF
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@FUZZ_JOBS=$(FUZZ_JOBS) bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
