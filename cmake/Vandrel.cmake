# Shared helpers for the project's targets.

set(VANDREL_WARNINGS -Wall -Wextra -Werror)

# The Windows half of a unit is X_win32.cpp beside X.cpp: the Windows build takes it in X.cpp's place, the
# Linux build leaves it out.
function(vandrel_select_sources out)
    set(sources ${ARGN})
    set(windows_halves ${sources})
    list(FILTER windows_halves INCLUDE REGEX "_win32\\.cpp$")
    if(WIN32)
        foreach(half ${windows_halves})
            string(REGEX REPLACE "_win32\\.cpp$" ".cpp" portable ${half})
            list(REMOVE_ITEM sources ${portable})
        endforeach()
    else()
        list(REMOVE_ITEM sources ${windows_halves})
    endif()
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

# vandrel_library(NAME <target> [DEPS <targets...>])
# One static library per folder, made of every .cpp in that folder (not recursive).
function(vandrel_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
    if(ARG_SOURCES)
        set(sources ${ARG_SOURCES})
    else()
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    endif()
    vandrel_select_sources(sources ${sources})
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VANDREL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(vandrel_executable name)
    cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VANDREL_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# vandrel_test(NAME <target> SOURCES ... DEPS ...): one GoogleTest binary, its cases registered with CTest.
include(GoogleTest)
function(vandrel_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${VANDREL_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        VANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VANDREL_CORPORA_DIR="${PROJECT_SOURCE_DIR}/../shared/corpora"
        VANDREL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(CMAKE_CROSSCOMPILING)
        # Listing the cases needs Wine: done when ctest runs, not on every link.
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
endfunction()
