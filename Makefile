# Two commands for users: `make demo` and `make test`. Both install what a
# fresh machine lacks first.
JOBS ?= $(shell nproc)
HOST := build/host
TARGET := build/target

.PHONY: all bootstrap host target test demo bench clean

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

clean:
	rm -rf build
