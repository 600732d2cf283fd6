# Test helpers. Each tests/<folder>/CMakeLists.txt calls rgbchan_add_folder_tests(<folder>), which
# builds one GoogleTest executable per *_test.cpp file and registers its cases with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# Every engine library; tests link them all (static libraries pull only what is used).
function(rgbchan_engine_libs out)
  set(${out} formats layers proc codecs io bitmap platform PARENT_SCOPE)
endfunction()

# rgbchan_add_test(NAME name SOURCES a.cpp b.cpp [LIBS extra...])
function(rgbchan_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  rgbchan_engine_libs(engine)
  add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/test_main.cpp)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${engine} GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    RGBCHAN_SHARED_DIR="${RGBCHAN_SHARED_DIR}"
    RGBCHAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RGBCHAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 900)
endfunction()

# One executable per <folder>/*_test.cpp, named <folder>_<file>.
function(rgbchan_add_folder_tests folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(n ${src} NAME_WE)
    rgbchan_add_test(NAME ${folder}_${n} SOURCES ${src} ${ARGN})
  endforeach()
endfunction()
