# Cross-build for the device (ARM64 Linux) with Debian's g++-aarch64-linux-gnu against the arm64
# multiarch packages. Test programs run through qemu-aarch64-static, so ctest works unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config for the arm64 .pc files (from pkgconf:arm64).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# -L / lets the emulator find the arm64 loader and libraries under /lib/aarch64-linux-gnu. There is
# no binfmt registration on the build machine, so every test binary is started through it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)

# Libraries and headers come from the multiarch paths of the host file system; programs (the
# compiler's helpers, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
