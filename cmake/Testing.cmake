include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

# korvo_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...])
# One gtest binary; each TEST() becomes its own ctest entry.
function(korvo_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Every test can skip through common/test_skip.h.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} korvo_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    KORVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KORVO_TESTDATA_DIR="${KORVO_TESTDATA_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# Public conformance data, kept in the checkout. Build folders configured before it moved here
# cached a path outside the checkout; that entry is dropped.
unset(KORVO_TESTDATA_DIR CACHE)
set(KORVO_TESTDATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")
