# The two commands: `make run` starts the simulator, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	tools/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/sim/host/zelkora-sim ]; then \
	  exec $(BUILD)/sim/host/zelkora-sim $(ARGS); \
	else \
	  echo "The simulator is not part of this build yet; 'make test' runs what exists."; exit 1; \
	fi

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
