# The two commands a developer needs: `make run` and `make test`. Both install what is missing first.
# `make soak SOAK_SECONDS=900` kills and restarts the test build under load for as long as asked.
.PHONY: deps run test bench soak clean

SOAK_SECONDS ?= 900

deps:
	@scripts/install-deps

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target corvanta
	./build/release/corvanta

test: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug
	@ctest --preset debug

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target benches
	@for b in build/release/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

soak: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug --target corvanta_soak
	./build/debug/corvanta_soak --seconds $(SOAK_SECONDS)

clean:
	rm -rf build
