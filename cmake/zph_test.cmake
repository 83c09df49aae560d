find_package(GTest REQUIRED)
include(GoogleTest)

# zph_add_gtest(NAME SOURCES files... LINK libs... [LABELS labels...] [PCSCD])
# One test executable; its cases are registered with ctest one by one.
# Label "threaded" marks tests that the thread-sanitizer pass runs.
# PCSCD: the cases need the smart-card service (pcscd with the virtual readers); they run one
# at a time, after the fixture that starts it, and fail when it cannot be had.
function(zph_add_gtest name)
  cmake_parse_arguments(T "PCSCD" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set(properties TIMEOUT 300)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(T_PCSCD)
    zph_pcscd_fixture()
    list(APPEND properties FIXTURES_REQUIRED zph_pcscd RESOURCE_LOCK zph_pcscd)
    if(ZPH_SANITIZE MATCHES "thread")
      list(APPEND properties ENVIRONMENT
           "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/integration/readers/tsan.supp")
    endif()
  endif()
  # A case is registered under its test name alone: a parameter's printed value (raw bytes for
  # a struct) would make the name change from build to build. Tables name their cases.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
endfunction()

# One pcscd per machine: started before the first case that needs it unless one runs already,
# and stopped after the last only when the fixture started it.
function(zph_pcscd_fixture)
  get_property(defined GLOBAL PROPERTY ZPH_PCSCD_FIXTURE)
  if(defined)
    return()
  endif()
  set_property(GLOBAL PROPERTY ZPH_PCSCD_FIXTURE ON)
  set(fixture ${CMAKE_SOURCE_DIR}/scripts/pcscd-fixture)
  set(state ${CMAKE_BINARY_DIR}/pcscd-fixture)
  add_test(NAME pcscd_start COMMAND bash ${fixture} start ${state})
  add_test(NAME pcscd_stop COMMAND bash ${fixture} stop ${state})
  set_tests_properties(pcscd_start PROPERTIES FIXTURES_SETUP zph_pcscd RESOURCE_LOCK zph_pcscd)
  set_tests_properties(pcscd_stop PROPERTIES FIXTURES_CLEANUP zph_pcscd RESOURCE_LOCK zph_pcscd)
endfunction()
