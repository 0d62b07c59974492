# Cross-build for the device (ARM64 Linux) with Debian's g++-aarch64-linux-gnu against the arm64
# multiarch packages. Test programs run through qemu-aarch64 (static), so ctest works unchanged.
# The file stands alone: a project that uses it, from this tree or installed, needs nothing else.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config for the arm64 .pc files (from pkgconf:arm64).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The emulator: qemu-aarch64-static on Debian 12 (qemu-user-static); from Debian 13 on, qemu-user's
# qemu-aarch64 is the static one.
find_program(BLOCKSUPPORT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64
             NO_CMAKE_FIND_ROOT_PATH
             DOC "qemu-user's emulator that runs the ARM64 test programs")
if(NOT BLOCKSUPPORT_QEMU_AARCH64)
  set(BLOCKSUPPORT_QEMU_AARCH64 qemu-aarch64-static)
endif()

# Ne10's ne10_init() reads /proc/cpuinfo into a 4 KB buffer and fails where it finds no NEON
# ("asimd") or where the file fills the buffer. Under qemu-user the file is the build machine's
# (qemu 7, Debian 12: no NEON) or one that qemu makes itself, a block per host core, whatever -L
# says (qemu 9 and later, Debian 13: more than 4 KB on a host of 8 cores or more). So the emulated
# programs are shown the /proc/cpuinfo of a one-core ARM64 with NEON instead, in the emulator
# only: qemu's -E preloads into them a small arm64 library whose fopen() opens a file in the
# build tree for "/proc/cpuinfo". Every other file, and the device, are left as they are. A test
# that preloads a library of its own under the emulator lists BLOCKSUPPORT_EMULATOR_PRELOAD first
# in a later -E LD_PRELOAD=... (the last -E wins). The folder is made in the build tree whenever
# the project is configured. There is no binfmt registration on the build machine, so every test
# binary is started through the emulator.
set(_blocksupport_emulator_root "${CMAKE_BINARY_DIR}/aarch64-emulator-root")
file(CONFIGURE OUTPUT "${_blocksupport_emulator_root}/proc/cpuinfo" CONTENT
  "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd03\nCPU revision\t: 4\n\n")
set(_blocksupport_cpuinfo_shim "${_blocksupport_emulator_root}/libcpuinfo-shim.so")
file(CONFIGURE OUTPUT "${_blocksupport_emulator_root}/cpuinfo_shim.c" @ONLY CONTENT [=[
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef FILE* (*open_fn)(const char*, const char*);

static FILE* open_with(const char* name, const char* path, const char* mode) {
  open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
  if (path != NULL && strcmp(path, "/proc/cpuinfo") == 0)
    path = "@_blocksupport_emulator_root@/proc/cpuinfo";
  return real(path, mode);
}
FILE* fopen(const char* path, const char* mode) { return open_with("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return open_with("fopen64", path, mode); }
]=])
if("${_blocksupport_emulator_root}/cpuinfo_shim.c" IS_NEWER_THAN "${_blocksupport_cpuinfo_shim}")
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -O2 -shared -fPIC -o "${_blocksupport_cpuinfo_shim}"
                          "${_blocksupport_emulator_root}/cpuinfo_shim.c" -ldl
                  RESULT_VARIABLE _blocksupport_shim_result ERROR_VARIABLE _blocksupport_shim_error)
  if(NOT _blocksupport_shim_result EQUAL 0)
    message(WARNING "The ARM64 /proc/cpuinfo for the emulator did not build (Ne10 may fail under "
                    "qemu): ${_blocksupport_shim_error}")
  endif()
endif()
set(BLOCKSUPPORT_EMULATOR_PRELOAD "${_blocksupport_cpuinfo_shim}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${BLOCKSUPPORT_QEMU_AARCH64}"
    -E "LD_PRELOAD=${_blocksupport_cpuinfo_shim}")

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
