# Cross-build for 64-bit Windows with MinGW-w64. Not the product's target and
# not a test leg: for trying the sources under 64-bit Wine by hand
# (TORV_WINE=/usr/lib/wine/wine64 picks the loader).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(TORV_WINE_DEFAULT /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
