# belmo_layer(NAME [DEPS targets...]): one static library per layer, made of
# every .cpp in src/<NAME>/ (sub-folders included); headers are included as
# "<layer>/<file>.hpp".
function(belmo_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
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
endfunction()

# belmo_test(NAME [DEPS targets...]): one GoogleTest executable per layer,
# made of every .cpp in its tests/ folder, its cases registered with CTest.
function(belmo_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_DEPS} belmo_test_support GTest::gtest GTest::gmock GTest::gtest_main belmo_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
