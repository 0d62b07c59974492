# Cross-build for the device (ARM64 Linux) with Debian's g++-aarch64-linux-gnu against the arm64
# multiarch packages. Test programs run through qemu-aarch64-static, so ctest works unchanged.
# The file stands alone: a project that uses it, from this tree or installed, needs nothing else.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config for the arm64 .pc files (from pkgconf:arm64).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# qemu-user shows programs the build machine's /proc/cpuinfo, in which Ne10's ne10_init() finds no
# NEON and fails. qemu's -L looks every absolute path up under its folder first and falls back to
# the real path, so a folder that holds only proc/cpuinfo, that of an ARM64 core with NEON
# ("asimd"), presents that file while the loader, the libraries and every other file still come
# from /. The folder is made in the build tree whenever the project is configured. There is no
# binfmt registration on the build machine, so every test binary is started through the emulator.
set(_blocksupport_emulator_root "${CMAKE_BINARY_DIR}/aarch64-emulator-root")
file(CONFIGURE OUTPUT "${_blocksupport_emulator_root}/proc/cpuinfo" CONTENT
  "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n\n")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${_blocksupport_emulator_root}")

# The live view's libwebsockets: Debian's libwebsockets-dev:arm64 cannot be installed next to the
# native one, so its packages are unpacked into a folder of their own by arm64-sysroot.sh
# (scripts/ in the source tree, next to this file where installed). Given that folder, pkg-config
# finds libwebsockets there, the linker resolves the libraries it needs from there
# (-rpath-link: they are not on the device's paths here) and the emulator's programs load them
# from there (qemu's -E sets LD_LIBRARY_PATH in the emulated program only). Without it, a
# project builds without the live view.
set(BLOCKSUPPORT_ARM64_SYSROOT "" CACHE PATH
    "Folder made by arm64-sysroot.sh with the arm64 libwebsockets; empty: none")
if(BLOCKSUPPORT_ARM64_SYSROOT AND EXISTS "${BLOCKSUPPORT_ARM64_SYSROOT}/pkgconfig/libwebsockets.pc")
  set(ENV{PKG_CONFIG_PATH} "${BLOCKSUPPORT_ARM64_SYSROOT}/pkgconfig")
  set(_blocksupport_sysroot_libs
      "${BLOCKSUPPORT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${BLOCKSUPPORT_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_blocksupport_sysroot_libs}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_blocksupport_sysroot_libs}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_blocksupport_sysroot_libs}")
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E "LD_LIBRARY_PATH=${_blocksupport_sysroot_libs}")
elseif(BLOCKSUPPORT_ARM64_SYSROOT)
  # CMake reads a toolchain file more than once per configure; one warning is enough.
  get_property(_blocksupport_sysroot_warned GLOBAL PROPERTY _BLOCKSUPPORT_ARM64_SYSROOT_WARNED)
  if(NOT _blocksupport_sysroot_warned)
    set_property(GLOBAL PROPERTY _BLOCKSUPPORT_ARM64_SYSROOT_WARNED TRUE)
    message(WARNING "BLOCKSUPPORT_ARM64_SYSROOT is ${BLOCKSUPPORT_ARM64_SYSROOT}, which holds no "
                    "pkgconfig/libwebsockets.pc: make it with arm64-sysroot.sh")
  endif()
endif()

# Libraries and headers come from the multiarch paths of the host file system; programs (the
# compiler's helpers, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
