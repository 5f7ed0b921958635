# The two commands of the README: `make run` and `make test`. Both install what is missing.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
DEV_CONFIG_DIR ?= $(BUILD_DIR)/dev-config

DEB_PACKAGES := cmake ninja-build g++ pkg-config libssl-dev libcbor-dev rapidjson-dev \
	libfmt-dev libsystemd-dev libjemalloc-dev googletest libgmock-dev libgtest-dev libbenchmark-dev \
	python3 python3-cbor2 openssl \
	dpkg-dev systemd lintian

.PHONY: all deps configure build test run package clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		if [ "$$(id -u)" -ne 0 ]; then \
			echo "Missing Debian packages: $$missing"; \
			echo "Install them as root: apt-get install $$missing"; exit 1; \
		fi; \
		echo "Installing: $$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCORVANE_SANITIZE=$(SANITIZE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The Debian package, in the build directory.
package: build
	cmake --build $(BUILD_DIR) --target package

# The development configuration (a CA, the server chain and key, config.json) is made once;
# delete the directory to start over.
$(DEV_CONFIG_DIR)/certs/corvane-server.pem:
	scripts/make-dev-certs $(DEV_CONFIG_DIR)

run: build $(DEV_CONFIG_DIR)/certs/corvane-server.pem
	$(BUILD_DIR)/CorvaneServer -ConfigDir $(abspath $(DEV_CONFIG_DIR))

clean:
	rm -rf $(BUILD_DIR)
