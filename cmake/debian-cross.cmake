# Shared part of the cross toolchain files: a Debian cross compiler for the
# triple in LUM_CROSS_TRIPLE (packages g++-<triple> and libc6-dev-<arch>-cross)
# and qemu-user to run what it builds. The including file sets LUM_CROSS_TRIPLE,
# LUM_CROSS_PROCESSOR and LUM_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LUM_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${LUM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUM_CROSS_TRIPLE}-g++)

# The target's headers and libraries live under /usr/<triple>; programs used
# during the build (cmake, make) are the host's.
set(LUM_CROSS_SYSROOT /usr/${LUM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${LUM_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without binfmt_misc the kernel cannot start target binaries; ctest, test
# discovery and the test harness's RunProgram start them through qemu-user,
# which loads the target's dynamic linker and libraries from the sysroot.
find_program(LUM_CROSS_QEMU_PATH ${LUM_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT LUM_CROSS_QEMU_PATH)
  set(LUM_CROSS_QEMU_PATH ${LUM_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${LUM_CROSS_QEMU_PATH};-L;${LUM_CROSS_SYSROOT}"
    CACHE STRING "Command that runs target binaries on the build host")
