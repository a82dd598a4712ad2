# A build for s390x Linux with Debian's cross compiler (g++-s390x-linux-gnu);
# its programs and tests run under qemu-user.
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cross/s390x-linux-gnu.cmake -DKORVANE_TESTS=ON
set(korvane_cross_cpu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
