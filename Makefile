# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD) $(ARGS)

# The tests build with every compiler warning an error (CI runs this target). Each test runs once,
# under a reaper that fails the run when a process a test started outlives it. No load throttle:
# on a busy machine it let ctest run about one test at a time.
test: CMAKE_FLAGS += -DTW_WERROR=ON
test: build
	@cd $(BUILD) && ./tests/run_reaped ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
