# Cross build for s390x, a big-endian 64-bit target:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(LUM_CROSS_TRIPLE s390x-linux-gnu)
set(LUM_CROSS_PROCESSOR s390x)
set(LUM_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
