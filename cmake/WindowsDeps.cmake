# The third-party libraries of the Windows build, as the targets the Linux build gets from find_package.
# SQLite and libarchive (with liblzma and bzip2) come from scripts/windows-deps.sh, zlib from Debian's
# MinGW package, GoogleTest from Debian's sources; HTTP, hashing and signatures use the Windows API.
if(NOT VANDREL_WINDOWS_PREFIX OR NOT EXISTS ${VANDREL_WINDOWS_PREFIX}/.stamp)
    message(FATAL_ERROR "The Windows libraries are missing: run scripts/windows-deps.sh <build-dir> "
                        "and pass -DVANDREL_WINDOWS_PREFIX=<build-dir>/deps/prefix (make windows does both)")
endif()
set(prefix ${VANDREL_WINDOWS_PREFIX})

function(vandrel_imported name file)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file} INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endfunction()

vandrel_imported(SQLite::SQLite3 ${prefix}/lib/libsqlite3.a)
vandrel_imported(vandrel_lzma ${prefix}/lib/liblzma.a)
set_target_properties(vandrel_lzma PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
vandrel_imported(vandrel_bz2 ${prefix}/lib/libbz2.a)
# Debian's MinGW zlib, linked statically: no zlib1.dll to carry beside the programs.
find_library(VANDREL_ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(vandrel_zlib STATIC IMPORTED GLOBAL)
set_target_properties(vandrel_zlib PROPERTIES IMPORTED_LOCATION ${VANDREL_ZLIB_STATIC})
vandrel_imported(LibArchive::LibArchive ${prefix}/lib/libarchive.a)
set_target_properties(LibArchive::LibArchive PROPERTIES INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
                      INTERFACE_LINK_LIBRARIES "vandrel_lzma;vandrel_bz2;vandrel_zlib;bcrypt")

# Header-only libraries, copied into the prefix so that no Linux header is on the include path.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
set(CLI11_FOUND TRUE)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
    endif()
endforeach()
