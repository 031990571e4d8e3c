# Cross-build for 64-bit Windows with MinGW-w64. Not the product's target: the
# test leg uses it to run the suite under 64-bit Wine on hosts whose kernel
# cannot execute the 32-bit Wine loader.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(TORV_WINE_DEFAULT /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
