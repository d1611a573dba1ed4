# Front door: `make demo` runs the whole road on the simulated device,
# `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap build demo check sweep bench bench-quick fuzz asan cross check-cross clean

all: build

bootstrap:
	@scripts/bootstrap.sh

# $(call configure,DIR,FLAGS): DIR is configured with exactly FLAGS. When they
# differ from those of its last configure (DIR/cmake-flags), it is configured
# again from a fresh cache, so a flag left out goes back to its default.
quote = '$(subst ','\'',$(strip $(1)))'
define configure
@if ! { [ -f $(1)/CMakeCache.txt ] && [ "$$(cat $(1)/cmake-flags 2>/dev/null)" = $(call quote,$(2)) ]; }; then \
	  rm -f $(1)/CMakeCache.txt $(1)/cmake-flags && \
	  printf '%s\n' "cmake -S . -B $(1) "$(call quote,$(2)) && \
	  cmake -S . -B $(1) $(2) && \
	  printf '%s\n' $(call quote,$(2)) > $(1)/cmake-flags; \
	fi
endef

build: bootstrap
	$(call configure,$(BUILD),$(CMAKE_FLAGS))
	cmake --build $(BUILD) -j $(JOBS)

# OLD=dir NEW=dir runs the road on your own two releases (docs/package-format.md).
# The script builds first, into a log it shows only when the build fails.
demo:
	@scripts/demo.sh --make $(BUILD) $(OLD) $(NEW)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole-road power-cut sweeps at every write point (check cuts at every
# 25th): some nine hours of CPU, about an hour on 15 cores.
sweep: build
	cd $(BUILD) && FOTA_SWEEP_STRIDE=1 ctest --output-on-failure -j $(JOBS) -R road_sweep

# Every program against its peer on Debian file pairs (docs/benchmarks.md);
# fails when a goal is missed. bench-quick: the small pairs only.
# The build's own lines go to standard error, so standard output is the table.
bench:
	@$(MAKE) --no-print-directory build >&2
	@$(BUILD)/bench/fota_bench --out $(BUILD)/bench

bench-quick:
	@$(MAKE) --no-print-directory build >&2
	@$(BUILD)/bench/fota_bench --quick --out $(BUILD)/bench

asan: bootstrap
	$(call configure,build-asan,-DFOTA_SANITIZE=ON $(CMAKE_FLAGS))
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

fuzz: bootstrap
	scripts/fuzz.sh

# The agent for the device's CPU (32-bit ARM): build-arm/ the static agent
# the device runs, build-arm-sim/ a dynamic one the simulator runs under
# qemu-user (docs/cross.md). scripts/cross-check.sh says what is missing.
ARM_TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
cross: build
	@scripts/cross-check.sh
	@# A build configured before the cross compiler came has no guest shim yet.
	@[ -f $(BUILD)/sim/runtime/libfota_shim_armhf.so ] || { cmake $(BUILD) >/dev/null && cmake --build $(BUILD) -j $(JOBS); }
	$(call configure,build-arm,$(ARM_TOOLCHAIN) $(CMAKE_FLAGS))
	cmake --build build-arm -j $(JOBS) --target wep_fota_reco
	$(call configure,build-arm-sim,$(ARM_TOOLCHAIN) -DFOTA_STATIC_AGENT=OFF $(CMAKE_FLAGS))
	cmake --build build-arm-sim -j $(JOBS) --target wep_fota_reco

# The scenario tests and the demo's road against the ARM agent.
check-cross: cross
	cd $(BUILD) && FOTA_TEST_AGENT=$(CURDIR)/build-arm-sim/src/wep_fota_reco \
	  ctest --output-on-failure -j $(JOBS) -R '^scenario\.' -E road_sweep
	DEMO_AGENT=$(CURDIR)/build-arm-sim/src/wep_fota_reco scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-arm build-arm-sim build-fuzz
