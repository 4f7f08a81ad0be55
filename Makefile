# The two commands of the README, and their helpers. Every target installs the
# Debian packages it needs first, so a fresh Debian 12 machine needs nothing else.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
DIST_BUILD ?= build-dist

# Debian packages the build and the tests need.
PACKAGES := g++ make cmake pkg-config ca-certificates openssl python3 \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  libssl-dev libyaml-cpp-dev libfmt-dev \
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev util-linux nginx-light \
  binutils umoci busybox-static
# The static archives `make dist` links come with the -dev packages above
# (gRPC's pull in Abseil, c-ares, re2 and zlib); `make image` and its test use
# umoci and busybox-static.
# Extra packages for `make fuzz`. `make bench` needs nothing more: its fast
# HTTPS server (nginx) is in the list above, as the tests check it too.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev

# Debian's kubectl, unpacked into the tree: the image may carry another kubectl
# package that owns /usr/bin/kubectl, so the Debian one is not installed.
KUBECTL := $(CURDIR)/.deps/kubernetes-client/usr/bin/kubectl

.PHONY: all deps build dist image reproducible test unit-test asan-test tsan-test tsan-configure demo bench soak fuzz clean

all: build

deps:
	@bash scripts/install-packages.sh $(PACKAGES)

$(KUBECTL):
	@bash scripts/fetch-kubectl.sh "$(CURDIR)/.deps"

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# The self-contained executable and the image that installs it (README,
# "Installing"). Tests run the executable from dist/, so `make test` makes both.
dist: deps
	JOBS=$(JOBS) bash scripts/dist.sh "$(DIST_BUILD)" dist

image: dist
	bash scripts/image.sh dist

# Two `make dist` runs from fresh clones of HEAD must give the same bytes.
reproducible: deps
	bash scripts/check-reproducible.sh

unit-test: build image $(KUBECTL)
	cd $(BUILD) && CALVANE_SOURCE_DIR=$(CURDIR) CALVANE_KUBECTL=$(KUBECTL) ctest --output-on-failure -j$(JOBS)

asan-test: deps image $(KUBECTL)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCALVANE_SANITIZE=address,undefined >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && CALVANE_SOURCE_DIR=$(CURDIR) CALVANE_KUBECTL=$(KUBECTL) ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j$(JOBS)

# ThreadSanitizer over every test (`make test` includes it); any report fails
# the test that caused it, the integration tests' plug-in processes included
# (they inherit TSAN_OPTIONS). Debian builds gRPC, Abseil and protobuf without
# it: scripts/tsan.supp quiets only those libraries, saying why for each
# entry, and src/transport/call_order.h states the order a call gives across
# threads. Left out: TlsProcessTest, whose stand-in host talks TLS through
# gRPC's own credentials, since gRPC hands OpenSSL objects between its threads
# where TSan cannot see it (the plug-in's TLS under TSan: the terminator's own
# tests and the multiplexed tests with mutual TLS, whose stand-in host uses
# the terminator too), and the tests of the dist executable, which is not
# instrumented.
TSAN_EXCLUDE := TlsProcessTest\.|/dist|CLibraryRootTest\.|^dist_
TSAN_ENV = CALVANE_SOURCE_DIR=$(CURDIR) CALVANE_KUBECTL=$(KUBECTL) \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp"
tsan-configure: deps $(KUBECTL)
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCALVANE_SANITIZE=thread >/dev/null

tsan-test: tsan-configure
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j$(JOBS) -E '$(TSAN_EXCLUDE)'

test: unit-test asan-test tsan-test

# Quiet: one line per stage, the build's output in $(BUILD)/demo-build.log.
demo: deps
	@JOBS=$(JOBS) bash scripts/demo.sh "$(BUILD)"

bench: build dist
	bash scripts/bench.sh "$(BUILD)" --compare dist/calvane-plugin

# The plug-in under load while the API server fails in every way it can, for
# SOAK_SECONDS; `make test` runs a short one among the tests.
SOAK_SECONDS ?= 180
# SOAK_FLAGS adds to it, e.g. "--multiplexed --mutual-tls"; SOAK_PLUGIN runs
# another executable, e.g. dist/calvane-plugin.
SOAK_FLAGS ?=
SOAK_PLUGIN ?= $(BUILD)/calvane-plugin
soak: build
	$(BUILD)/calvane-soak --plugin $(SOAK_PLUGIN) --seconds $(SOAK_SECONDS) $(SOAK_FLAGS)

# Fuzzes every target for FUZZ_SECONDS each (FUZZ_TARGETS names a few);
# FUZZ_MERGE=1 minimises the finds into the committed corpora.
FUZZ_SECONDS ?= 300
FUZZ_MERGE ?= 0
FUZZ_TARGETS ?=
fuzz: deps
	@bash scripts/install-packages.sh $(FUZZ_PACKAGES)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_MERGE=$(FUZZ_MERGE) bash fuzz/build.sh run $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(DIST_BUILD) dist
