# Two entry points for a fresh clone:
#   make run   builds, lays out run/ with the shipped tables and examples/ULinput, runs the batch
#              program there and prints ULoutput
#   make test  builds and runs the unit tests (tests labelled "long" are left out)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	rm -rf run
	mkdir run
	cp data/tables/*.txt run/ 2>/dev/null || true
	cp examples/ULinput run/ULinput
	: > run/ULoutput
	cd run && $(abspath $(BUILD))/bin/VORAXUpper
	@echo "---- run/ULoutput ----"
	@cat run/ULoutput

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE long

clean:
	rm -rf $(BUILD) run
