# Helpers that keep module CMakeLists short and alike.
#
#   lv_library(<name> SOURCES ... [DEPS ...])      static library, includes from the repository root
#   lv_program(<name> SOURCES ... [DEPS ...])      executable in build/bin/<name>
#   lv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#                                                  GoogleTest binary in build/tests, cases registered with CTest.
#                                                  LABELS: "broker" (uses the broker on 127.0.0.1:2883; such
#                                                  tests never run in parallel), "tsan" (also run under
#                                                  ThreadSanitizer in CI). Every test also carries the label of
#                                                  the program it belongs to (see lv_program_label).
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

# The ctest label of the program a folder belongs to: its top folder below the repository
# ("linkvane", "sysdeck", ..., "sim"); the service skeleton counts as "common", like the other
# layers that several programs share. `ctest -L sysdeck` then runs sysdeck's tests alone.
function(lv_program_label out_var)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" top "${relative}")
  if(top STREQUAL "services")
    set(top common)
  endif()
  set(${out_var} ${top} PARENT_SCOPE)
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
  lv_program_label(program)
  set(props TIMEOUT ${ARG_TIMEOUT})
  # Tests on the shared broker publish on fixed topics: never run two at once.
  if("broker" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK broker)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The labels are set once the discovered cases are known (<name>_TESTS), from a file of our
  # own: PROPERTIES above is a flat list, so a list of labels in it would lose all but the first.
  set(labels ${program} ${ARG_LABELS})
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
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
