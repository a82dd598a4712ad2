# Cross-builds korvane for 64-bit Windows with Debian's MinGW-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=windows/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_prefix x86_64-w64-mingw32)

# Either of Debian's thread models will do; the programs start no thread.
foreach(flavour posix win32)
	find_program(mingw_cxx ${mingw_prefix}-g++-${flavour})
endforeach()
if(NOT mingw_cxx)
	find_program(mingw_cxx ${mingw_prefix}-g++ REQUIRED)
endif()
set(CMAKE_CXX_COMPILER ${mingw_cxx})
find_program(CMAKE_RC_COMPILER ${mingw_prefix}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
