# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::thread, std::mutex).
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANDREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANDREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANDREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANDREL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VANDREL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VANDREL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cross prefix of third-party libraries (built by scripts/windows-deps.sh) comes first.
set(VANDREL_WINDOWS_PREFIX "" CACHE PATH "Prefix of the Windows builds of the third-party libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${VANDREL_MINGW_TRIPLE} ${VANDREL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine (ctest and the discovery of test cases start them through it), in a Wine prefix of
# the build tree unless WINEPREFIX names one.
find_program(VANDREL_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(VANDREL_WINE)
    if(DEFINED ENV{WINEPREFIX})
        set(VANDREL_WINEPREFIX $ENV{WINEPREFIX})
    else()
        set(VANDREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${VANDREL_WINEPREFIX} WINEDEBUG=-all
        ${VANDREL_WINE})
endif()

# No libgcc/libstdc++/winpthread DLLs to ship beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
