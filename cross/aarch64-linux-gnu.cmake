# A build for aarch64 Linux with Debian's cross compiler (g++-aarch64-linux-gnu);
# its programs and tests run under qemu-user.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cross/aarch64-linux-gnu.cmake -DKORVANE_TESTS=ON
set(korvane_cross_cpu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
