# Cross build for 32-bit ARM with hardware floating point (Debian armhf);
# see aarch64-linux-gnu.cmake.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(VOSTREL_DEB_ARCH armhf)
# GCC's notes on an ABI change of GCC 7.1 for 32-bit ARM concern only code
# built by compilers older than that; they are not warnings of this build.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
