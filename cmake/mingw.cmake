# Shared part of the MinGW-w64 toolchain files; the including file sets
# TORV_MINGW_TRIPLE first. Uses the compilers of the posix thread model, whose
# C++ runtime has std::thread and std::mutex, linked statically like the rest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TORV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TORV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib goes into each program: point FindZLIB at the static archive, not at
# the import library of the DLL that sits beside it.
set(ZLIB_INCLUDE_DIR /usr/${TORV_MINGW_TRIPLE}/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/${TORV_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")

# CTest and gtest_discover_tests start the programs through Wine. TORV_WINE
# (environment) names another loader, e.g. when only part of Wine is present.
if(DEFINED ENV{TORV_WINE} AND NOT "$ENV{TORV_WINE}" STREQUAL "")
  set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{TORV_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORV_WINE_DEFAULT})
endif()
