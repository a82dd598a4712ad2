# What every cross-build for Linux shares, for the CPU that the including
# file names in korvane_cross_cpu: Debian's cross compiler for it, and
# qemu-user to run its programs and tests. Everything is linked statically,
# so that the emulator needs no libraries of the target's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${korvane_cross_cpu})
set(CMAKE_CXX_COMPILER ${korvane_cross_cpu}-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${korvane_cross_cpu})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_FIND_ROOT_PATH /usr/${korvane_cross_cpu}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
