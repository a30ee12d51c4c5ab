# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 builds of the libraries, installed
# beside the native ones by multiarch (dpkg --add-architecture arm64).
# The tests run under qemu-aarch64 through CMake's cross-compiling emulator.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross compiler's own C library lives under /usr/aarch64-linux-gnu; the
# multiarch libraries under /usr/lib/aarch64-linux-gnu, with the headers that
# differ per processor in /usr/include/aarch64-linux-gnu. Search those for
# libraries and headers, the host for programs.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the arm64 packages' .pc files only (the native ones would
# hand out x86-64 libraries).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs built here run on the emulator. Their dynamic loader and C library
# are the multiarch ones (libc6:arm64, which the arm64 libraries bring), not
# the cross compiler's copy under /usr/aarch64-linux-gnu: that loader would pick
# up the newer multiarch libc beside the libraries, and the mismatched pair
# hangs in a forked child. Programs link against the cross copy, which is the
# same release of the C library.
find_program(W31_QEMU_AARCH64 qemu-aarch64)
if(W31_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${W31_QEMU_AARCH64} -L /)
endif()
