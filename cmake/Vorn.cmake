# Project-wide build settings and helpers.

option(VORN_SANITIZE "Sanitizers to build with: address, thread or empty" "")
set(VORN_NPM_DIR "${PROJECT_SOURCE_DIR}/build/npm/node_modules" CACHE PATH
    "node_modules folder with the test fixture packages (made by scripts/bootstrap)")
set(VORN_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python used by the oracle tests")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Werror)
# g++ 12 reports false overlaps in inlined std::string concatenation at -O3 (GCC PR 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-march=x86-64-v3)
  set(VORN_ARCH_X86 ON)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  add_compile_options(-march=armv8.2-a+dotprod)
  set(VORN_ARCH_ARM64 ON)
endif()

# Sanitizer builds keep only line tables: full debug info doubles their compile time.
if(VORN_SANITIZE)
  add_compile_options(-g1)
endif()
if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Header-only libraries. A cross build must not put the host's /usr/include on its
# search path, so it sees them through a folder that holds only their own headers.
if(CMAKE_CROSSCOMPILING)
  set(VORN_HOST_HEADERS ${CMAKE_BINARY_DIR}/_host_headers)
  file(MAKE_DIRECTORY ${VORN_HOST_HEADERS})
  foreach(lib nlohmann simde)
    if(EXISTS /usr/include/${lib} AND NOT EXISTS ${VORN_HOST_HEADERS}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${VORN_HOST_HEADERS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VORN_HOST_HEADERS})
  add_library(vorn_simde INTERFACE)
  target_include_directories(vorn_simde SYSTEM INTERFACE ${VORN_HOST_HEADERS})
else()
  find_package(nlohmann_json 3 REQUIRED)
  add_library(vorn_simde INTERFACE)
endif()

# GoogleTest: the system package natively; built from Debian's sources when cross compiling.
if(CMAKE_CROSSCOMPILING)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  endif()
  add_library(vorn_gtest INTERFACE)
  target_link_libraries(vorn_gtest INTERFACE gtest_main gmock)
else()
  find_package(GTest REQUIRED)
  add_library(vorn_gtest INTERFACE)
  target_link_libraries(vorn_gtest INTERFACE GTest::gtest_main GTest::gmock)
endif()

# One build target per label that the sanitizer and cross builds run, so that they build
# only what their tests need: vorn_label_unit, vorn_label_threads, vorn_label_cross.
foreach(label unit threads cross)
  add_custom_target(vorn_label_${label})
endforeach()
function(vorn_label_depends labels)
  foreach(label IN LISTS labels)
    if(TARGET vorn_label_${label})
      add_dependencies(vorn_label_${label} ${ARGN})
    endif()
  endforeach()
endfunction()

# Every test runs under no_leftovers, which fails it when a process it started outlives it
# (native builds; the cross build's tests run under the emulator as they are).
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(no_leftovers ${PROJECT_SOURCE_DIR}/tools/testrun/no_leftovers.cpp)
  foreach(label unit threads cross)
    add_dependencies(vorn_label_${label} no_leftovers)
  endforeach()
  set(VORN_TEST_RUNNER $<TARGET_FILE:no_leftovers>)
else()
  set(VORN_TEST_RUNNER "")
endif()

# vorn_add_gtest(NAME name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest program, registered as one CTest test carrying the labels.
# Label conventions: an area label (weights, runtime, text, engine, manager, asr, guest, ...),
# "unit" for fast self-contained tests (also run under the sanitizers), "oracle" for tests
# that compare with an outside program, "slow" for long suites, "cross" for tests that also
# run in the aarch64 build under qemu.
function(vorn_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vorn_gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "VORN_NPM_DIR=${VORN_NPM_DIR}" "VORN_PYTHON=${VORN_PYTHON}"
          "VORN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "VORN_BINARY_DIR=${PROJECT_BINARY_DIR}" ${T_ENV})
  # One CTest test per program: labels and environment stay exact, and the programs run
  # in parallel with each other.
  if(VORN_TEST_RUNNER)
    add_test(NAME ${T_NAME} COMMAND ${VORN_TEST_RUNNER} $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}")
  vorn_label_depends("${T_LABELS}" ${T_NAME})
endfunction()

# vorn_add_script_test(NAME name COMMAND ... LABELS ... [DEPENDS targets])
# A test run by an outside program (Python oracle, shell harness, node). The programs that
# its command or its environment names through $<TARGET_FILE:...>, and those in DEPENDS, are
# built for its labels.
function(vorn_add_script_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WORKING_DIRECTORY" "COMMAND;LABELS;ENV;DEPENDS" ${ARGN})
  string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" refs "${T_COMMAND};${T_ENV}")
  foreach(ref IN LISTS refs)
    string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" target "${ref}")
    list(APPEND T_DEPENDS ${target})
  endforeach()
  if(T_DEPENDS)
    vorn_label_depends("${T_LABELS}" ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${VORN_TEST_RUNNER} ${T_COMMAND} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VORN_NPM_DIR=${VORN_NPM_DIR};VORN_PYTHON=${VORN_PYTHON};VORN_SOURCE_DIR=${PROJECT_SOURCE_DIR};VORN_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()
