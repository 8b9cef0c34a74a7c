# Cross build for 32-bit PowerPC, a big-endian target with 32-bit longs and
# pointers:
#   cmake -S . -B build-powerpc -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-gnu.cmake
set(LUM_CROSS_TRIPLE powerpc-linux-gnu)
set(LUM_CROSS_PROCESSOR powerpc)
set(LUM_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
