# Helpers that keep module CMakeLists short and alike.
#
#   lv_library(<name> SOURCES ... [DEPS ...])      static library, includes from the repository root
#   lv_program(<name> SOURCES ... [DEPS ...])      executable in build/bin/<name>
#   lv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#                                                  GoogleTest binary in build/tests, cases registered with CTest.
#                                                  LABELS: "broker" (uses the broker on 127.0.0.1:2883; such
#                                                  tests never run in parallel), "tsan" (also run under
#                                                  ThreadSanitizer in CI)
#   lv_bench(<name> SOURCES ... [DEPS ...])        Google Benchmark binary in build/bench

function(lv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(lv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

function(lv_test name)
  if(NOT LV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LV_TEST_OUTPUT_DIRECTORY})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    LV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
    # Tests on the shared broker publish on fixed topics: never run two at once.
    if("broker" IN_LIST ARG_LABELS)
      list(APPEND props RESOURCE_LOCK broker)
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  set_property(GLOBAL APPEND PROPERTY LV_TEST_AND_BENCH_TARGETS ${name})
endfunction()

function(lv_bench name)
  if(NOT LV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY LV_TEST_AND_BENCH_TARGETS ${name})
endfunction()
