find_package(GTest REQUIRED)
include(GoogleTest)

# zph_add_gtest(NAME SOURCES files... LINK libs... [LABELS labels...])
# One test executable; its cases are registered with ctest one by one.
# Label "threaded" marks tests that the thread-sanitizer pass runs.
function(zph_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(properties TIMEOUT 300)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # A case is registered under its test name alone: a parameter's printed value (raw bytes for
  # a struct) would make the name change from build to build. Tables name their cases.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
endfunction()
