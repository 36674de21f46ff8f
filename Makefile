# The two commands a developer needs: `make run` and `make test`. Both install what is missing first.
.PHONY: deps run test bench clean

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

clean:
	rm -rf build
