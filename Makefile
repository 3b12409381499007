# One-step set-up: every target installs what a fresh Debian machine lacks (when it may: as root
# or with sudo), configures and builds before it runs anything.
BUILD      ?= build
ASAN_BUILD ?= build-sanitize
JOBS       ?= $(shell nproc)
TEST_JOBS  ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && n=8; echo $$n)
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all deps configure build run test sanitize bench install uninstall package clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts zorpd in the foreground for the instance named by ZORP_INSTANCE (default "default").
run: build
	$(BUILD)/bin/zorpd

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZORP_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS)

bench: build
	$(BUILD)/bin/zpbench all

# Installs into $(DESTDIR)$(PREFIX): headers, libraries, programs, the message file, pkg-config
# and CMake package files, manual pages, the Python package and the systemd user unit.  The installed files are
# listed in $(BUILD)/install_manifest.txt (without DESTDIR), which `make uninstall` (given the
# same DESTDIR) removes again.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package of the same, installed under /usr: $(BUILD)/zorpapi_VERSION_ARCH.deb.
package: build
	cd $(BUILD) && cpack -G DEB

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)" >&2; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | sed -n 's|/zorpapi/__init__\.py$$|/zorpapi/__pycache__|p' | \
	  xargs -r -d '\n' rm -rf --
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' -n1 dirname | sort -u | \
	  grep -E '/(zorpapi|ZorpApi)$$' | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --
	rm -f $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
