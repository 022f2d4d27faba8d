# Cross build for 64-bit ARM (Debian arm64) with Debian's cross compiler and
# the target's multiarch libraries; target binaries run under qemu's
# user-mode emulator, without -L (the target's libc is installed multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(VOSTREL_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
