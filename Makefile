# Entry points for users and CI. `make run` builds a Release engine and starts it;
# `make test` also builds and runs every test, then the sanitizer build of the tests.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

TSAN_BUILD ?= build-tsan
CLANG_BUILD ?= build-clang
TUNING_BUILD ?= build-tuning

# Compiler warnings are errors in the builds of `make test` (CI's): the tree stays free of
# warnings with both compilers it is tested with. Every other target leaves them warnings, so
# that a warning a newer compiler adds never stops a user's `make run` (`make WERROR=OFF test`
# or `make WERROR=ON run` choose otherwise). The option is part of a build folder's flags:
# going from `make test` to `make run` in the same folder compiles it again.
WERROR ?= OFF
test test-release test-slow test-asan test-tsan test-clang: WERROR = ON

# Builds directory $(1) with extra arguments $(2). A failed build is tried once more, one job at
# a time: the compiler has been seen to crash now and then on a busy machine, and a real error
# fails the second time as well.
compile = cmake --build $(1) -j $(JOBS) $(2) || { echo "build failed; trying once more, one job at a time"; cmake --build $(1) -j 1 $(2); }

.PHONY: deps configure build build-all run test test-release test-slow test-asan test-tsan bench clean \
        clang test-clang \
        datagen datagen-stop datagen-pause datagen-resume \
        windows aarch64 test-windows test-aarch64 test-cross install deb openbench

# OpenBench builds an engine with `make EXE=<path> [CXX=<compiler>]`: then the engine alone is
# built (in $(OPENBENCH_BUILD)) and copied to that path.
ifdef EXE
.DEFAULT_GOAL := openbench
endif

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_WERROR=$(WERROR) $(CMAKE_FLAGS)

# Only what running the engine needs; `build-all` adds the tools, benchmarks and tests.
build: configure
	$(call compile,$(BUILD),--target orvane)

build-all: configure
	$(call compile,$(BUILD))

run: build
	./$(BUILD)/orvane

test: test-release test-asan test-tsan test-clang

test-release: build-all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow

# The long tests (full perft suites, long stress runs), not part of `make test`.
test-slow: build-all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L slow

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_WERROR=$(WERROR) \
	    $(CMAKE_FLAGS)
	$(call compile,$(ASAN_BUILD))
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'slow|nosan'

# Only the threaded tests (labelled "tsan" in tests/CMakeLists.txt, which also makes the
# tsan_tests target that builds them), under the thread sanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TSAN=ON -DORVANE_WERROR=$(WERROR) \
	    $(CMAKE_FLAGS)
	$(call compile,$(TSAN_BUILD),--target tsan_tests)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L tsan -LE slow

bench: build
	./$(BUILD)/orvane bench

# The engine built with Debian's clang (C++, the assembler, and C when Fathom is compiled in),
# in $(CLANG_BUILD).
# `make test-clang` (part of `make test`) builds it with warnings as errors, together with the
# test programs of what depends most on the compiler (the reduction table, named threads,
# move generation, the network's vector paths), runs them, checks the engine end to end
# (scripts/check-engine.sh) and compares its bench signature with the GCC build's.
CLANG_TESTS = core_search_tune_test core_parallel_named_thread_test core_board_perft_test \
              core_eval_nnue_eval_test
clang: deps
	./scripts/install-deps.sh clang
	CC=clang cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_ASM_COMPILER=clang -DORVANE_WERROR=$(WERROR) $(CMAKE_FLAGS)
	$(call compile,$(CLANG_BUILD),--target orvane)

test-clang: clang build
	$(call compile,$(CLANG_BUILD),--target $(CLANG_TESTS))
	for t in $(CLANG_TESTS); do ./$(CLANG_BUILD)/tests/$$t --gtest_brief=1 || exit 1; done
	./scripts/check-engine.sh $(CLANG_BUILD)/orvane
	gcc=$$(./$(BUILD)/orvane bench | sed -n 's/^Bench: \([0-9]*\) nodes.*/\1/p') && \
	clang=$$(./$(CLANG_BUILD)/orvane bench | sed -n 's/^Bench: \([0-9]*\) nodes.*/\1/p') && \
	echo "bench signature: GCC $$gcc, clang $$clang" && [ -n "$$gcc" ] && [ "$$gcc" = "$$clang" ]

# Self-play data in the background at the lowest priority (scripts/datagen.sh).
datagen: configure
	$(call compile,$(BUILD),--target orvane-datagen orvane-games)
	BUILD=$(BUILD) ./scripts/datagen.sh start

datagen-stop:
	$(call compile,$(BUILD),--target orvane-games)
	BUILD=$(BUILD) ./scripts/datagen.sh stop

datagen-pause:
	./scripts/datagen.sh pause

datagen-resume:
	./scripts/datagen.sh resume

# Installs the engine (PREFIX/bin) and its manual page (PREFIX/share/man/man6); DESTDIR is
# honoured for staged installs.
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package $(DEB_BUILD)/orvane_<version>_<arch>.deb: the engine in /usr/games like
# Debian's engines, built for $(DEB_LEVEL) so that it runs on any machine of the last decade,
# with Fathom compiled in from Debian's source package, so that it needs only the libraries
# every Debian system has (`dpkg -i` alone installs it).
DEB_BUILD ?= build-deb
DEB_LEVEL ?= x86-64-v3
deb: deps
	./scripts/install-deps.sh dpkg-dev
	fathom=$$(./scripts/fathom-source.sh $(FATHOM_SOURCE)) && \
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
	    -DORVANE_LEVEL=$(DEB_LEVEL) -DORVANE_INSTALL_BINDIR=games -DORVANE_FATHOM_SOURCE=$$fathom \
	    -DORVANE_STATIC=OFF $(CMAKE_FLAGS)
	$(call compile,$(DEB_BUILD),--target orvane)
	cmake --build $(DEB_BUILD) --target deb

OPENBENCH_BUILD ?= build-openbench
# OpenBench passes nothing else; a branch for SPSA tuning sets this to -DORVANE_TUNING=ON.
OPENBENCH_CMAKE_FLAGS ?=
# CXX is passed on only when it was given (on the command line or in the environment).
openbench_cxx = $(if $(filter command line environment,$(origin CXX)),-DCMAKE_CXX_COMPILER=$(CXX))
openbench: deps
	cmake -S . -B $(OPENBENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
	    $(openbench_cxx) $(OPENBENCH_CMAKE_FLAGS) $(CMAKE_FLAGS)
	$(call compile,$(OPENBENCH_BUILD),--target orvane)
	mkdir -p $(dir $(or $(EXE),orvane))
	cp $(OPENBENCH_BUILD)/orvane $(or $(EXE),orvane)

# Cross builds, each with its own tool chain from Debian and the Syzygy library compiled from
# Debian's source package of Fathom (unpacked in $(FATHOM_SOURCE), outside the repository):
#   make windows   $(WINDOWS_BUILD)/orvane.exe (x86-64-v3) and orvane-x86-64-v4.exe, static
#   make aarch64   $(AARCH64_BUILD)/orvane, for 64-bit ARM Linux (NEON), static
# Beside each static program go the licences it is given with: Orvane's (GPL-3.0-or-later) and
# that of Fathom (MIT), which is compiled in.
# `make test-windows` and `make test-aarch64` (both: `make test-cross`) also build the
# library tests that run there and run every check under wine or qemu-aarch64.
WINDOWS_BUILD ?= build-windows
WINDOWS_LEVELS ?= x86-64-v3 x86-64-v4
AARCH64_BUILD ?= build-aarch64
FATHOM_SOURCE ?= build-fathom
WINDOWS_PACKAGES = cmake make dpkg-dev googletest g++-mingw-w64-x86-64-posix wine wine64
AARCH64_PACKAGES = cmake make dpkg-dev googletest g++-aarch64-linux-gnu binutils-aarch64-linux-gnu \
                   qemu-user

# Configures the cross build $(1) with the tool chain file cmake/$(2).cmake for level $(3).
cross_configure = fathom=$$(./scripts/fathom-source.sh $(FATHOM_SOURCE)) && \
	cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/$(2).cmake \
	    -DORVANE_LEVEL=$(3) -DORVANE_FATHOM_SOURCE=$$fathom $(CMAKE_FLAGS)

# The file name of each Windows level: orvane.exe for x86-64-v3, orvane-<level>.exe otherwise.
windows_exe = $(WINDOWS_BUILD)/$(if $(filter x86-64-v3,$(1)),orvane.exe,orvane-$(1).exe)

# The recipe lines of one Windows level $(1), building targets $(2).
define windows_level
	$(call cross_configure,$(WINDOWS_BUILD)/$(1),toolchain-windows-x86-64,$(1))
	$(call compile,$(WINDOWS_BUILD)/$(1),--target $(2))
	cp $(WINDOWS_BUILD)/$(1)/orvane.exe $(call windows_exe,$(1))

endef

windows:
	./scripts/install-deps.sh $(WINDOWS_PACKAGES)
	$(foreach level,$(WINDOWS_LEVELS),$(call windows_level,$(level),orvane))
	cp LICENSE $(WINDOWS_BUILD)/LICENSE.txt
	cp "$$(./scripts/fathom-source.sh $(FATHOM_SOURCE))/../LICENSE" $(WINDOWS_BUILD)/fathom-LICENSE.txt

aarch64:
	./scripts/install-deps.sh $(AARCH64_PACKAGES)
	$(call cross_configure,$(AARCH64_BUILD),toolchain-linux-aarch64,armv8-a)
	$(call compile,$(AARCH64_BUILD),--target orvane)
	cp LICENSE $(AARCH64_BUILD)/LICENSE
	cp "$$(./scripts/fathom-source.sh $(FATHOM_SOURCE))/../LICENSE" $(AARCH64_BUILD)/fathom-LICENSE

define windows_level_test
	$(call compile,$(WINDOWS_BUILD)/$(1),--target orvane-portable-tests)
	ctest --test-dir $(WINDOWS_BUILD)/$(1) --output-on-failure

endef

test-windows: windows
	$(foreach level,$(WINDOWS_LEVELS),$(call windows_level_test,$(level)))

test-aarch64: aarch64
	$(call compile,$(AARCH64_BUILD),--target orvane-portable-tests)
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure

test-cross: test-windows test-aarch64

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(CLANG_BUILD) $(WINDOWS_BUILD) $(AARCH64_BUILD) \
	    $(FATHOM_SOURCE) $(DEB_BUILD) $(OPENBENCH_BUILD) $(TUNING_BUILD)

# The tuning build: the search's tune records are also UCI options read at run time, and the
# `spsa` command prints them for OpenBench (scripts/spsa.sh drives a local SPSA run with it).
.PHONY: tuning
tuning: deps
	cmake -S . -B $(TUNING_BUILD) -DCMAKE_BUILD_TYPE=Release -DORVANE_TUNING=ON -DORVANE_TESTS=OFF $(CMAKE_FLAGS)
	$(call compile,$(TUNING_BUILD),--target orvane)
