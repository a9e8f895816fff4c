# The two commands a user needs: `make run` and `make test`. Everything else is a step of them.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PYTEST := /usr/bin/python3 -m pytest
# A node that meets the editor's tools' floor, when bootstrap had to install one (.tools/).
export PATH := $(CURDIR)/.tools/bin:$(PATH)

.PHONY: all bootstrap build server frontend run test format-check unit e2e browser sanitize fuzz-smoke fuzz bench bench-editor soak clean

all: build

bootstrap:
	@scripts/bootstrap.sh build

build: bootstrap server frontend

server:
	@cmake --preset release >/dev/null
	@cmake --build build -j $(JOBS)

frontend:
	@cd frontend && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm run --silent build

run: build
	./build/server

test: build
	@scripts/bootstrap.sh test
	$(MAKE) format-check unit e2e browser sanitize fuzz-smoke

# Every C++ file as clang-format would write it; prints the places that differ.
format-check:
	git ls-files -z '*.cc' '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror

unit:
	ctest --test-dir build --output-on-failure -j $(JOBS)

e2e:
	$(PYTEST) -q -p no:cacheprovider tests/e2e

browser:
	cd frontend && npm run --silent test:browser

# Unit and end-to-end suites again under ASan+UBSan and under TSan.
sanitize:
	scripts/sanitize.sh

fuzz-smoke:
	scripts/fuzz.sh 20

fuzz:
	scripts/fuzz.sh 600

bench:
	@scripts/bootstrap.sh bench
	bench/run.sh
	$(MAKE) bench-editor

# The editor's growth with the document's size, in Chromium against build/server.
bench-editor:
	cd frontend && node scripts/bench-editor.js

soak:
	@scripts/bootstrap.sh bench
	bench/soak.sh

clean:
	rm -rf build build-* static frontend/node_modules .tools
