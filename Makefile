# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test test-asan test-tsan build server configure setup bench fuzz clean

setup:
	@scripts/setup

# Extra cache settings for the build folder, as the sanitizer targets below pass them.
CMAKE_FLAGS ?=

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The server alone, without the tests, for `make run`.
server: configure
	@cmake --build $(BUILD) -j $(JOBS) --target torvane

MAIL_PORT ?= 2525

# Without SMTP_HOST a local catcher takes the letters and keeps them in data/mail.
# Every connection takes a descriptor: the soft limit is raised to the hard one first.
run: server
	@mkdir -p data
	@ulimit -n "$$(ulimit -H -n)" 2>/dev/null || true; \
	if [ -z "$$SMTP_HOST" ]; then \
	  scripts/mail-catcher data/mail $(MAIL_PORT) & \
	  catcher=$$!; trap "kill $$catcher 2>/dev/null" EXIT INT TERM; sleep 1; \
	  SMTP_HOST=localhost SMTP_PORT=$(MAIL_PORT) SMTP_USER=torvane SMTP_PASS=local ./$(BUILD)/torvane; \
	else \
	  ./$(BUILD)/torvane; \
	fi

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again in a build folder of its own: address and undefined-behaviour
# sanitizers, warnings as errors.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DTORVANE_SANITIZE=address -DTORVANE_WERROR=ON"

# The same with the thread sanitizer (slower; not part of .ci/run).
test-tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DTORVANE_SANITIZE=thread -DTORVANE_WERROR=ON"

bench: build
	@bench/run

# The readers' fuzz targets, FUZZ_SECONDS each, in a clang build folder of their own.
FUZZ_SECONDS ?= 60
fuzz: setup
	@scripts/setup tests/fuzz/debian-packages
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTORVANE_FUZZ=ON -DTORVANE_SANITIZE=address >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz-all
	@tests/fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
