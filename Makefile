# One-command entry points. Each installs what is missing, configures and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo screenshots bench fuzz format check clean

all: build

deps:
	./scripts/setup-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

screenshots: configure
	./scripts/screenshots.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

fuzz: deps
	@if [ ! -f build-fuzz/build.ninja ]; then \
		CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVANDREL_FUZZ=ON -DVANDREL_GUI=OFF -DVANDREL_BENCH=OFF; fi
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

format:
	git ls-files --cached --others --exclude-standard -z -- '*.cpp' '*.h' | xargs -0 -r clang-format -i

check:
	./scripts/check-layers.sh
	./scripts/check-format.sh

clean:
	rm -rf $(BUILD) build-fuzz
