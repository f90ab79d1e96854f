# The two entry points of the README. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test fuzz bench clean

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/src/kestrelvault ]; then $(BUILD)/src/kestrelvault; \
	else echo "Built everything; the program's window is not part of this build yet."; fi

test: build
	./tools/run-tests.sh $(BUILD)

fuzz: deps
	./tools/run-fuzz.sh 60

clean:
	rm -rf $(BUILD) build-fuzz
