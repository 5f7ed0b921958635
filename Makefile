# The two commands of the README: `make run` and `make test`. Both install what is missing.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# Warnings are errors in these builds; CORVANE_WERROR=OFF lets a newer compiler's warning pass.
CORVANE_WERROR ?= ON
DEV_CONFIG_DIR ?= $(BUILD_DIR)/dev-config
WINDOWS_BUILD_DIR ?= build-windows
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 2
# The flags the Debian package's programs are built with (cmake/DistributionFlags.cmake), in
# every build but the sanitizers': ThreadSanitizer does not see the memory accesses of
# fortified calls, so a race inside one would go unreported.
DISTRIBUTION_FLAGS ?= $(if $(SANITIZE),OFF,ON)

DEB_PACKAGES := cmake ninja-build g++ pkg-config libssl-dev libcbor-dev rapidjson-dev \
	libfmt-dev libsystemd-dev libjemalloc-dev googletest libgmock-dev libgtest-dev libbenchmark-dev \
	python3 python3-cbor2 openssl iproute2 libmicrohttpd-dev prometheus-cpp-dev prometheus \
	dpkg-dev systemd lintian
# The test in a booted systemd: a Debian root of its own and a container to boot it in.
SYSTEMD_TEST_DEB_PACKAGES := debootstrap systemd-container
# The Windows build: cross compilers, Debian's sources of the libraries, wine for the tests,
# wixl and msitools for the MSI, osslsigncode for its signature and the programs'.
WINDOWS_DEB_PACKAGES := g++-mingw-w64-x86-64-posix dpkg-dev wine wine64 wixl msitools \
	osslsigncode
# The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
FUZZ_DEB_PACKAGES := clang libclang-rt-dev

.PHONY: all deps configure build test run package clean \
	systemd-test-deps test-systemd windows-deps windows test-windows package-windows \
	fuzz-deps fuzz

all: build

deps: PACKAGES = $(DEB_PACKAGES)
# wine recommends much of a desktop that the tests do not need.
windows-deps: PACKAGES = $(WINDOWS_DEB_PACKAGES)
windows-deps: APT_OPTIONS = --no-install-recommends
systemd-test-deps: PACKAGES = $(SYSTEMD_TEST_DEB_PACKAGES)
fuzz-deps: PACKAGES = $(FUZZ_DEB_PACKAGES)
deps systemd-test-deps windows-deps fuzz-deps:
	@missing=$$(for p in $(PACKAGES); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		if [ "$$(id -u)" -ne 0 ]; then \
			echo "Missing Debian packages: $$missing"; \
			echo "Install them as root: apt-get install $$missing"; exit 1; \
		fi; \
		echo "Installing: $$missing"; \
		apt-get -o DPkg::Lock::Timeout=600 update -qq && \
		DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
			$(APT_OPTIONS) $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORVANE_SANITIZE=$(SANITIZE) \
		-DCORVANE_WERROR=$(CORVANE_WERROR) -DCORVANE_DISTRIBUTION_FLAGS=$(DISTRIBUTION_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The Debian package, in the build directory.
package: build
	cmake --build $(BUILD_DIR) --target package

# The package installed into a container that boots a real systemd (scripts/test-systemd);
# skipped, with a message, where no container can be booted.
test-systemd: package systemd-test-deps
	scripts/test-systemd "$$(ls -t $(BUILD_DIR)/corvane-server_*.deb | head -n 1)"

# The server in the console on a development configuration (a CA, the server chain and key,
# config.json), made once: delete the directory to start over. Once the server listens, it
# prints the client command that connects to it.
run: build
	scripts/run-dev-server $(BUILD_DIR) $(DEV_CONFIG_DIR)

# CorvaneServer.exe and corvane-client.exe, cross-built; the libraries are built once into a
# cache keyed by their versions (scripts/build-windows-deps).
windows: deps windows-deps
	built=$$(scripts/build-windows-deps $(WINDOWS_BUILD_DIR)/deps-work) && \
	deps=$$(printf '%s\n' "$$built" | tail -n 1) && \
	cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-posix.cmake -DCORVANE_WINDOWS_DEPS=$$deps \
		-DCORVANE_WERROR=$(CORVANE_WERROR)
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The tests that run on Windows, under wine.
test-windows: windows
	scripts/wine-ctest $(WINDOWS_BUILD_DIR) -j $(JOBS) $(CTEST_ARGS)

# The Windows zip and MSI, the client SDK zip and the unstripped programs for crash analysis,
# in the Windows build directory. With SIGN_CERT (the code-signing certificate and its chain) and SIGN_KEY
# (its key), the programs and the MSI are signed with Authenticode (scripts/sign-windows),
# countersigned by the RFC 3161 time-stamping server at the URL SIGN_TIMESTAMP if one is given.
SIGN_CERT ?=
SIGN_KEY ?=
SIGN_TIMESTAMP ?=
package-windows: windows
	CORVANE_SIGN_CERT="$(if $(SIGN_CERT),$(abspath $(SIGN_CERT)))" \
	CORVANE_SIGN_KEY="$(if $(SIGN_KEY),$(abspath $(SIGN_KEY)))" \
	CORVANE_SIGN_TIMESTAMP="$(SIGN_TIMESTAMP)" \
		cmake --build $(WINDOWS_BUILD_DIR) --target package msi symbols client-sdk

# The fuzz targets built with clang (fuzz/CMakeLists.txt), each run for FUZZ_SECONDS from its
# stored corpus, FUZZ_PARALLEL at a time; any finding fails (scripts/run-fuzzers).
fuzz: deps fuzz-deps
	cmake -S fuzz -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
		-DCORVANE_WERROR=$(CORVANE_WERROR)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD_DIR) $(FUZZ_PARALLEL) -max_total_time=$(FUZZ_SECONDS) \
		-timeout=10

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR) $(FUZZ_BUILD_DIR)
