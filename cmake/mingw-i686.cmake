# Cross-build for 32-bit Windows (the product's target) with MinGW-w64;
# programs run under Wine for the tests.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TORV_MINGW_TRIPLE i686-w64-mingw32)
set(TORV_WINE_DEFAULT wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
