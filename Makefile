# Two commands for users: `make demo` and `make test`. Both install what a
# fresh machine lacks first.
JOBS ?= $(shell nproc)
HOST := build/host
TARGET := build/target
FUZZ := build/fuzz

.PHONY: all bootstrap host target test demo bench fuzz clean

all: host target

bootstrap:
	@scripts/bootstrap.sh

host: bootstrap
	@cmake --preset host >/dev/null
	@cmake --build $(HOST) -j $(JOBS)

target: bootstrap
	@cmake --preset target >/dev/null
	@cmake --build $(TARGET) -j $(JOBS)

test: host target
	@ctest --test-dir $(HOST) --output-on-failure -j $(JOBS)
	@scripts/check_budget.sh $(TARGET)

demo: host target
	@scripts/demo.sh

bench: host target
	@$(HOST)/bench
	@$(HOST)/emu_bench
	@$(HOST)/can_download_bench

# Runs every fuzz target (tests/fuzz) for FUZZ_SECONDS each (default 60;
# FUZZ_EMU_SECONDS for the two on the chip image) and reports executions
# and findings. Needs clang: installs it first.
fuzz: target
	@scripts/bootstrap.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_programs
	@tests/fuzz/run_fuzz.sh

clean:
	rm -rf build
