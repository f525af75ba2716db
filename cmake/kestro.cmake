# Helpers shared by every folder of the project.

# Warnings and sanitizers for our own code; third-party headers come in as SYSTEM includes.
add_library(kestro_build_flags INTERFACE)
target_compile_options(kestro_build_flags INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip a known false positive of g++ 12, and Asio's type-erased executors
  # another one (-Warray-bounds on any_executor_base, inlined at -O2).
  target_compile_options(kestro_build_flags INTERFACE -Wno-mismatched-new-delete -Wno-array-bounds)
endif()
if(KESTRO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(kestro_build_flags INTERFACE ${_san})
  target_link_options(kestro_build_flags INTERFACE ${_san})
endif()
# ThreadSanitizer (preset "tsan"), for the concurrency tests.
option(KESTRO_TSAN "Build with ThreadSanitizer" OFF)
if(KESTRO_TSAN)
  # Asio fences its handlers with atomic_thread_fence, which g++ warns TSan does not model; the
  # instrumented build also trips false maybe-uninitialized warnings inside Asio.
  target_compile_options(kestro_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
                         -Wno-maybe-uninitialized)
  target_link_options(kestro_build_flags INTERFACE -fsanitize=thread)
endif()

# kestro_include_root(<target> [<folder>])
# Gives <target> an include root of its own in the build tree: a folder holding one link per
# header of the current source folder (or of <folder>), under the folder's path from lib/ (or from the project
# root outside lib/), so "base/error.hpp", "proxy/exchange/host.hpp", "desktop/ipc/ipc.hpp". A
# target sees the headers of the targets it links and no others: an include of a component it
# does not depend on fails with "No such file or directory".
function(kestro_include_root target)
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 1)
    set(_dir ${ARGV1})
  endif()
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
  string(REGEX REPLACE "^lib/" "" _prefix "${_rel}")
  set(_root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${_root})
  file(MAKE_DIRECTORY ${_root}/${_prefix})
  file(GLOB _headers CONFIGURE_DEPENDS ${_dir}/*.hpp)
  foreach(_header IN LISTS _headers)
    get_filename_component(_name ${_header} NAME)
    file(CREATE_LINK ${_header} ${_root}/${_prefix}/${_name} SYMBOLIC)
  endforeach()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root})
  else()
    target_include_directories(${target} PUBLIC ${_root})
  endif()
endfunction()

# kestro_library(NAME <name> [DEPS <targets>...])
# One static library per component folder: every .cpp of the folder except tests, fuzz targets,
# benchmarks and main.cpp, with the folder's include root (kestro_include_root) and the given
# dependencies, which are the only other headers it sees.
function(kestro_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "(_test|_fuzz|_bench|/main)\\.cpp$")
  if(_srcs)
    add_library(kestro_${ARG_NAME} STATIC ${_srcs})
    target_link_libraries(kestro_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE kestro_build_flags)
    # The sanitizer flags must reach every user of the library too.
    if(KESTRO_SANITIZE OR KESTRO_TSAN)
      target_link_libraries(kestro_${ARG_NAME} INTERFACE kestro_build_flags)
    endif()
  else()
    # A folder of headers only.
    add_library(kestro_${ARG_NAME} INTERFACE)
    target_link_libraries(kestro_${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  add_library(kestro::${ARG_NAME} ALIAS kestro_${ARG_NAME})
  kestro_include_root(kestro_${ARG_NAME})
endfunction()

# kestro_umbrella(NAME <name> DEPS <targets>...)
# A name for a whole folder of components (kestro::proxy, kestro::controlplane, ...), for the
# tests, fuzz targets and programs that use all of it.
function(kestro_umbrella)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  add_library(kestro_${ARG_NAME} INTERFACE)
  add_library(kestro::${ARG_NAME} ALIAS kestro_${ARG_NAME})
  target_link_libraries(kestro_${ARG_NAME} INTERFACE ${ARG_DEPS})
endfunction()

# kestro_tests(NAME <name> DEPS <targets>... [SUBDIRS <folders>...] [LABELS <labels>...]
#              [ENV <VAR=value>...] [LAUNCHER <command>...])
# All *_test.cpp of the folder and of its component folders SUBDIRS become one GoogleTest program, run by CTest as one test (through
# LAUNCHER when given: a command that runs the program given after it). A test that calls
# GTEST_SKIP makes CTest report the program as skipped, not passed; the program's main
# (testing/gtest_main) keeps the skip marker out of a run that failed, so a failure still fails.
function(kestro_tests)
  if(NOT KESTRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "DEPS;SUBDIRS;LABELS;ENV;LAUNCHER" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_dir IN LISTS ARG_SUBDIRS)
    file(GLOB _more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*_test.cpp)
    list(APPEND _srcs ${_more})
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${ARG_NAME}_test ${_srcs})
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_DEPS} GTest::gmock kestro::gtest_main kestro_build_flags)
  target_compile_definitions(${ARG_NAME}_test PRIVATE
    KESTRO_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${ARG_NAME}_test> --gtest_brief=1)
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
    ENVIRONMENT "${ARG_ENV}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# kestro_fuzzer(NAME <name> SOURCE <file> DEPS <targets>...)
# A libFuzzer target, built only in the fuzz configuration (clang). Its seed corpus, if any,
# sits in testdata/fuzz/<name>/ beside the source.
function(kestro_fuzzer)
  if(NOT KESTRO_FUZZ)
    return()
  endif()
  # The header-only test helpers the fuzz targets drive their input with (in-memory streams, a
  # loopback peer), which a fuzz build has without the test libraries.
  if(NOT TARGET kestro_fuzz_headers)
    add_library(kestro_fuzz_testing_headers INTERFACE)
    kestro_include_root(kestro_fuzz_testing_headers ${PROJECT_SOURCE_DIR}/testing)
    add_library(kestro_fuzz_proxy_testing_headers INTERFACE)
    kestro_include_root(kestro_fuzz_proxy_testing_headers ${PROJECT_SOURCE_DIR}/lib/proxy/testing)
    add_library(kestro_fuzz_headers INTERFACE)
    target_link_libraries(kestro_fuzz_headers INTERFACE kestro_fuzz_testing_headers
                          kestro_fuzz_proxy_testing_headers)
  endif()
  cmake_parse_arguments(ARG "" "NAME;SOURCE" "DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCE})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} kestro_fuzz_headers kestro_build_flags)
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
