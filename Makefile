# Front door: `make demo` runs the whole road on the simulated device,
# `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap build demo check bench fuzz asan cross clean

all: build

bootstrap:
	@scripts/bootstrap.sh

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# OLD=dir NEW=dir runs the road on your own two releases (docs/package-format.md).
demo: build
	scripts/demo.sh $(BUILD) $(OLD) $(NEW)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run.sh $(BUILD)

asan: bootstrap
	cmake -S . -B build-asan -DFOTA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

fuzz: bootstrap
	scripts/fuzz.sh

cross: bootstrap
	cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
	cmake --build build-arm -j $(JOBS) --target wep_fota_reco

clean:
	rm -rf $(BUILD) build-asan build-arm build-fuzz
