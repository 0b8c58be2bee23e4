# One-command entry points. Each installs what is missing, configures and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The MinGW-w64 cross build and its runs under Wine.
WINBUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo screenshots bench fuzz format check clean windows test-windows

all: build

deps:
	./scripts/setup-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# vandrel-cli.exe, stub64.exe and the Windows test suites (the libraries they need are built first, once).
windows: deps
	./scripts/setup-deps.sh --windows
	./scripts/windows-deps.sh $(WINBUILD)
	@if [ ! -f $(WINBUILD)/build.ninja ]; then cmake -S . -B $(WINBUILD) -G Ninja \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVANDREL_WINDOWS_PREFIX=$(abspath $(WINBUILD))/deps/prefix \
		$(WINDOWS_CMAKE_FLAGS); fi
	cmake --build $(WINBUILD) -j $(JOBS)

# Under Wine: the Windows suites, then vandrel-cli.exe against the Linux build (same JSON on the corpus)
# and against vandrel-server.
test-windows: windows build
	./scripts/windows-test.sh $(WINBUILD) $(BUILD)

demo: build
	./scripts/demo.sh $(BUILD)

screenshots: configure
	./scripts/screenshots.sh $(BUILD)
	./scripts/screenshots-notifications.sh $(BUILD)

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
	rm -rf $(BUILD) build-fuzz $(WINBUILD)
