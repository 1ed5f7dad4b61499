# Helpers that keep module CMakeLists short and alike.
#
#   lv_library(<name> [SOURCES ...] [DEPS ...] [EXPORTS folder...])
#                                                  static library; without SOURCES a header-only
#                                                  (INTERFACE) one. EXPORTS: the folders, relative to
#                                                  the current one, whose headers its users see
#                                                  (default: the current folder; a library of test
#                                                  helpers says EXPORTS tests).
#   lv_program(<name> SOURCES ... [DEPS ...])      executable in build/bin/<name>
#   lv_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#                                                  GoogleTest binary in build/tests, cases registered with CTest.
#                                                  LABELS: "broker" (uses the broker on 127.0.0.1:2883; such
#                                                  tests never run in parallel), "tsan" (also run under
#                                                  ThreadSanitizer in CI). Every test also carries the label of
#                                                  the program it belongs to (see lv_program_label).
#   lv_bench(<name> SOURCES ... [DEPS ...])        Google Benchmark binary in build/bench
#   lv_target_layer(<target> [EXPORTS ...])        the same include rule for a target made by hand
#
# The layers are build facts: a target sees the headers of its own folder and of the libraries it
# links, and nothing else. Each target gets an include directory of its own,
# build/include/<target>, holding links to the headers of the folders it exports (a folder's own
# headers, not those of a subfolder that is a module of its own, nor of its tests/ folder); a
# library passes that directory on to whoever links it. At the end of configuring, every quoted
# #include of every target's sources and exported headers is checked against what the target
# links (lv_check_layers), so a missing DEPS entry fails with the line and the library to add.

include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

# <target> sees its EXPORTS folders (relative to the current folder; default ".") through its
# own include directory, with <scope> PRIVATE, PUBLIC or INTERFACE.
function(lv_layer target scope)
  set(exports ${ARGN})
  if(NOT exports)
    set(exports .)
  endif()
  set(folders)
  foreach(folder IN LISTS exports)
    get_filename_component(folder ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND folders ${folder})
  endforeach()
  set_property(TARGET ${target} PROPERTY LV_EXPORTS ${folders})
  target_include_directories(${target} ${scope} ${PROJECT_BINARY_DIR}/include/${target})
  set_property(GLOBAL APPEND PROPERTY LV_LAYER_TARGETS ${target})
endfunction()

function(lv_target_layer target)
  cmake_parse_arguments(ARG "" "" "EXPORTS" ${ARGN})
  lv_layer(${target} PRIVATE ${ARG_EXPORTS})
endfunction()

function(lv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;EXPORTS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    lv_layer(${name} PUBLIC ${ARG_EXPORTS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    lv_layer(${name} INTERFACE ${ARG_EXPORTS})
  endif()
endfunction()

function(lv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  lv_layer(${name} PRIVATE)
endfunction()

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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  # A test sees the tests/ folder beside it and what it links.
  lv_layer(${name} PRIVATE tests)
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  lv_layer(${name} PRIVATE)
  set_property(GLOBAL APPEND PROPERTY LV_TEST_AND_BENCH_TARGETS ${name})
endfunction()
