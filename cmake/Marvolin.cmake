# marvolin_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; each test case becomes a ctest test. Tests find the shared
# fixtures through the environment variable MARVOLIN_FIXTURES (one variable only: a list does
# not survive test discovery) and the build tree through the macro MARVOLIN_BUILD_DIR.
function(marvolin_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} marvolin_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  if(MARVOLIN_SANITIZE STREQUAL "thread")
    # Reports from the uninstrumented system libraries (gRPC, oneDNN, ...) are set aside.
    target_sources(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/marvolin-infer/src/main/tsan_suppressions.cpp)
  endif()
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # One label naming them all (a list would not survive test discovery); ctest -L / -LE take
  # regular expressions, so -L concurrency and -LE slow still select by each name.
  string(REPLACE ";" "-" label "${labels}")
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY MARVOLIN_CONCURRENCY_TESTS ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "MARVOLIN_FIXTURES=${MARVOLIN_FIXTURES}"
      LABELS "${label}"
      TIMEOUT 600)
endfunction()

# marvolin_add_fuzzer(NAME fuzz_x SOURCES a.cpp ... LIBS lib ...): a libFuzzer target (clang,
# MARVOLIN_FUZZ=ON). scripts/fuzz runs every target whose name starts with fuzz_.
function(marvolin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
