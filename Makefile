# The two commands: `make run` starts the simulator, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

SANITIZE_BUILD ?= build-sanitize
# The sanitized simulator runs several times slower: tests stretch their waits in host time by this.
SANITIZE_TIME_FACTOR ?= 4
# The firmware handles SIGSEGV, SIGBUS, SIGFPE and SIGILL itself (its fault reports), so the
# sanitizers leave those signals and the alternate stacks to it. A small quarantine keeps the
# host's memory use near the normal build's, which the kernel tests measure.
SANITIZER_ENV = ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:use_sigaltstack=0:detect_leaks=1:quarantine_size_mb=2 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:use_sigaltstack=0 \
  ZELKORA_TEST_TIME_FACTOR=$(SANITIZE_TIME_FACTOR)

.PHONY: all setup configure build run test test-sanitize bench clean

all: build

setup:
	tools/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# After a failure, why each failed test failed comes last, where the end of a long log shows it.
test: build
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || { tools/test-report/failed-tests $(BUILD); exit 1; }

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer, in its own folder.
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DZELKORA_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	(cd $(SANITIZE_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)) || \
	  { tools/test-report/failed-tests $(SANITIZE_BUILD); exit 1; }

# Builds only the simulator and what it starts (the coprocessor model, cardtool, the card seed).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target zelkora-sim
	exec $(BUILD)/sim/host/zelkora-sim $(ARGS)

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
