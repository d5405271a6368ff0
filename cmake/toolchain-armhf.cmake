# Cross build for the camera: 32-bit ARM, hard-float, little-endian, on a Debian host with
# the armhf architecture enabled (crossbuild-essential-armhf plus the :armhf -dev packages;
# scripts/common.sh installs both).
#
#   cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchain-armhf.cmake
#
# Libraries and headers come from the host's multiarch folders
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf), so there is no sysroot.
# Tests run through qemu-user; the same emulator is exported to the test fixtures so a test
# can start the project's other ARM programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VB_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${VB_TRIPLET})

set(CMAKE_C_COMPILER ${VB_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VB_TRIPLET}-g++)
# GCC notes on ARM that the way some arguments are passed changed in GCC 7.1; that matters
# only when linking with code built by older compilers, which the camera image is not.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Keep CMake's own searches on the ARM side of multiarch: a host library found under
# /usr/lib/x86_64-linux-gnu links only at the very end, with a confusing error.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the armhf .pc files only. Debian's cross wrapper does exactly that;
# without it, point the plain tool at the armhf folders.
find_program(VB_CROSS_PKG_CONFIG ${VB_TRIPLET}-pkg-config)
if(VB_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${VB_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for armhf")
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VB_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# User-mode emulation runs the test programs, through armhf-run, which lets them start
# other ARM programs and keeps the emulator's own notices off their output. It runs on the
# host, so cmake/EmulatedTests.cmake builds it with the host's compiler into
# VB_ARMHF_HOST_DIR. The armhf dynamic loader and libraries are installed natively by
# multiarch (libc6:armhf), so the emulator needs no prefix to find them; QEMU_LD_PREFIX from
# the environment still wins.
find_program(VB_QEMU_ARM qemu-arm REQUIRED)
set(VB_ARMHF_HOST_DIR ${CMAKE_BINARY_DIR}/armhf-host)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VB_ARMHF_HOST_DIR}/armhf-run ${VB_QEMU_ARM})
