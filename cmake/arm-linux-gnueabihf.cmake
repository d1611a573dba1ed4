# Device build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Needs Debian's g++-arm-linux-gnueabihf, libbz2-dev:armhf and libssl-dev:armhf (multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The device runs a static agent; the simulator needs a dynamic one
# (-DFOTA_STATIC_AGENT=OFF), into which its guest shim is preloaded.
set(FOTA_STATIC_AGENT ON CACHE BOOL "Link the agent statically (device builds)")
# FindOpenSSL asks pkg-config first: make it answer for the ARM libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The C++ runtime goes into the agent, so a dynamic agent needs only the C
# library, libbz2 and libcrypto of the ARM system.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++")
