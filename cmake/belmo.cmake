# Precompiled headers: one for the programs and libraries (cmake/pch/common.hpp:
# the standard library, nlohmann/json, fmt), one for the test executables
# (cmake/pch/tests.hpp: the same plus GoogleTest). Each is compiled once, by
# its own small host target, and the other targets reuse it. A target that
# reuses one must compile with the host's predefined macros: the warnings of
# belmo_warnings (-Wpedantic changes them), FMT_SHARED (fmt), for the tests
# GTEST_HAS_PTHREAD (GoogleTest), all through its own dependencies, and
# -pthread, which belmo_use_pch adds since only some targets get it from their
# packages. The compiler checks it: -Winvalid-pch warns and the sources are
# then compiled with the headers read as text. Targets without those (the
# embedding tool, the Google Benchmark programs, the stand-alone drivers)
# compile without one. With ccache, cmake/ccache-launcher.sh gives ccache the
# sloppiness it needs to cache sources compiled this way.
option(BELMO_PCH "Compile with the shared precompiled headers" ON)

# belmo_pch_host(NAME HEADER [DEPS...]): the target that compiles HEADER.
function(belmo_pch_host name header)
  if(NOT BELMO_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} belmo_warnings)
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-pthread>")
endfunction()

# belmo_use_pch(TARGET [TESTS]): TARGET reuses the common precompiled header,
# or the tests' one.
function(belmo_use_pch target)
  if(NOT BELMO_PCH)
    return()
  endif()
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-pthread>")
  if(P_TESTS)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM belmo_pch_tests)
  else()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM belmo_pch)
  endif()
endfunction()

# Unity builds: the sources of a target compiled BELMO_UNITY_BATCH_SIZE at a
# time, as one translation unit each (the headers they share parsed once, the
# templates they instantiate compiled once). Names at file scope (anonymous
# namespaces, statics) must then be unique across a target's sources.
option(BELMO_UNITY "Compile the targets' sources in batches (unity builds)" ON)
set(BELMO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
# Each test case's time limit; the sanitizers' builds run several times
# slower and raise it (scripts/sanitize).
set(BELMO_TEST_TIMEOUT 120 CACHE STRING "Seconds a test case may run before CTest stops it")

# belmo_use_unity(TARGET): TARGET's sources are compiled in batches.
function(belmo_use_unity target)
  if(BELMO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BELMO_UNITY_BATCH_SIZE})
  endif()
endfunction()

belmo_pch_host(belmo_pch ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)

# belmo_layer(NAME [NO_UNITY] [DEPS targets...]): one static library per layer,
# made of every .cpp in src/<NAME>/ (sub-folders included); headers are
# included as "<layer>/<file>.hpp". NO_UNITY: its sources are compiled one by
# one even in a unity build (for a layer whose file-scope names are not
# unique; none is now).
function(belmo_layer name)
  cmake_parse_arguments(L "NO_UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(belmo_${name} INTERFACE)
    target_include_directories(belmo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(belmo_${name} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(belmo_${name} STATIC ${sources})
  target_include_directories(belmo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(belmo_${name} PUBLIC ${L_DEPS} PRIVATE belmo_warnings)
  belmo_use_pch(belmo_${name})
  if(NOT L_NO_UNITY)
    belmo_use_unity(belmo_${name})
  endif()
endfunction()

# belmo_test(NAME [NO_UNITY] [DEPS targets...]): one GoogleTest executable per
# layer, made of every .cpp in its tests/ folder, its cases registered with
# CTest. NO_UNITY as for belmo_layer.
function(belmo_test name)
  cmake_parse_arguments(T "NO_UNITY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} belmo_test_support GTest::gtest GTest::gmock GTest::gtest_main belmo_warnings)
  belmo_use_pch(${name} TESTS)
  if(NOT T_NO_UNITY)
    belmo_use_unity(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${BELMO_TEST_TIMEOUT})
endfunction()
