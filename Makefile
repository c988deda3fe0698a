# Two entry points for a fresh clone (Debian 12):
#   make run   installs the missing Debian packages of debian-packages.txt, builds the batch
#              program VORAXUpper alone, lays out run/ (shipped tables, ULinput, empty ULoutput),
#              runs it there and prints run/ULoutput.
#              make run INPUT=FILE runs FILE (a ULinput of one's own) instead.
#   make test  installs the missing packages, builds everything and runs the tests (tests
#              labelled "long" are left out).
# SKIP_PACKAGES=1 leaves the package check out (a machine without apt, packages installed by
# other means).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
RUN ?= run
INPUT ?=
SKIP_PACKAGES ?=

.PHONY: all packages configure build run test clean

all: build

packages:
ifeq ($(SKIP_PACKAGES),)
	@setup/install-packages.sh
endif

# Configured once per build folder; later runs reuse it (cmake re-runs itself when a
# CMakeLists.txt changes).
configure: packages
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target VORAXUpper
	@setup/run.sh $(RUN) $(abspath $(BUILD))/bin/VORAXUpper $(if $(INPUT),$(abspath $(INPUT)))

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE long

clean:
	rm -rf $(BUILD) $(RUN)
