# Two commands for users: `make demo` and `make test`. Both install what a
# fresh machine lacks first. The tools and bl_sim users run come from the
# release build (optimised, no sanitizers); the tests run in the host build
# (sanitised).
JOBS ?= $(shell nproc)
HOST := build/host
RELEASE := build/release
TARGET := build/target
FUZZ := build/fuzz

.PHONY: all bootstrap host release target test demo bench fuzz format clean

all: host release target

bootstrap:
	@scripts/bootstrap.sh

host: bootstrap
	@cmake --preset host >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

target: bootstrap
	@cmake --preset target >/dev/null
	@cmake --build $(TARGET) -j $(JOBS)

test: host target
	@ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)
	@scripts/check_budget.sh $(TARGET)

demo: release target
	@HOST_BUILD=$(RELEASE) scripts/demo.sh

bench: host release target
	@$(HOST)/bench
	@$(HOST)/emu_bench
	@$(HOST)/can_download_bench
	@$(HOST)/host_path_bench $(RELEASE) $(TARGET)

# Runs every fuzz target (tests/fuzz) for FUZZ_SECONDS each (default 60;
# FUZZ_EMU_SECONDS for the two on the chip image) and reports executions
# and findings. Needs clang: installs it first.
fuzz: target
	@scripts/bootstrap.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_programs
	@tests/fuzz/run_fuzz.sh

# Lays out the C++ sources as .clang-format says.
format:
	@command -v clang-format >/dev/null || { echo "format: clang-format is missing (apt-get install clang-format)" >&2; exit 1; }
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
