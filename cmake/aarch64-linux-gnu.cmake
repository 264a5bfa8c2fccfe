# Cross-compiling the Linux arm64 module with Debian's g++-aarch64-linux-gnu.
# ALSA and PulseAudio come from Debian multiarch (libasound2-dev:arm64,
# libpulse-dev:arm64): headers in /usr/include, libraries in
# /usr/lib/aarch64-linux-gnu, found through the triplet's pkg-config.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUORVEX_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUORVEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEX_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${QUORVEX_CROSS_TRIPLET}-strip)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEX_CROSS_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${QUORVEX_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Multiarch libraries live outside the cross root, under the host's /usr.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
