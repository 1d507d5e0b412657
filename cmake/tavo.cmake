# Helpers that keep every area the same shape: one static library per area
# built from the sources of its folder, one test executable per area built
# from the *_test.cc files beside them.

# tavo_add_library(<target> [DIRS <dir>...] [DEPS <target>...] [PUBLIC_DEPS ...])
# Sources are every .cc (recursively) under the DIRS (default: the current
# folder) except *_test.cc, *_fuzzer.cc and *_bench.cc.
function(tavo_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;PUBLIC_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzzer|bench)\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/testing/")
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    # An area whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS}
                          Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  # A large share of a library file's compile time goes to the headers it
  # shares with its neighbours: batches (TAVO_UNITY_BATCH_SIZE, by default
  # the whole library) compile them once. Names private to a file (anonymous namespaces,
  # statics, macros) must therefore differ between the files of a library; a
  # file that cannot share a batch is set apart with
  # SKIP_UNITY_BUILD_INCLUSION (so is one whose definitions only some
  # executables may link: a batch is one archive member, linked whole), and
  # files with their own compile options are built alone by CMake.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TAVO_UNITY}
      UNITY_BUILD_BATCH_SIZE ${TAVO_UNITY_BATCH_SIZE})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads
                        PRIVATE ${ARG_DEPS})
  tavo_relative_file_names(${name})
endfunction()

# The file names that log lines and checks carry (__FILE__) are written
# relative to the source folder ("src/core/..."): the shipped library holds
# no path of the machine it was built on. Tests keep absolute names: some
# find their fixtures beside their own file.
function(tavo_relative_file_names name)
  target_compile_options(${name} PRIVATE
                         -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endfunction()

# tavo_add_test(<target> [SERIAL] [DIRS <dir>...] [FILES <file>...]
#               [DEPS <target>...] [EXCLUDE <regex>...]
#               [PER_CASE <suite>...] [SERIAL_SUITES <suite>...]
#               [ALONE_SUITES <suite>...])
# SERIAL: the tests run alone (they drive real-time pipelines whose figures
# a loaded machine would skew). SERIAL_SUITES: only these suites do.
# One executable from every *_test.cc under the DIRS (or from the FILES
# alone), registered suite by suite with CTest as "<suite>.*" (discovered
# when the tests run, so building stays cheap; cmake/tavo_gtest_suites.cmake).
# PER_CASE: suites whose cases must each run in a process of their own,
# registered case by case as "<suite>.<case>"; say why beside the list.
# Short suites share a process, several to a test named by their filter
# (cmake/tavo_gtest_suites.cmake says which); ALONE_SUITES: suites that a
# CI run leaves out by name, which must not take others with them.
function(tavo_add_test name)
  if(NOT TAVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" ""
                        "DIRS;FILES;DEPS;EXCLUDE;PER_CASE;SERIAL_SUITES;ALONE_SUITES"
                        ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs ${ARG_FILES})
  if(NOT ARG_FILES)
    foreach(dir ${ARG_DIRS})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*_test.cc)
      list(APPEND srcs ${found})
    endforeach()
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # Test files spend most of their compile time in the test framework's
  # headers: batching them cuts the build by a large share.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TAVO_UNITY_TESTS}
      UNITY_BUILD_BATCH_SIZE ${TAVO_UNITY_TEST_BATCH_SIZE})
  # Precompiled once per executable, they are not parsed again per batch
  # (a fifth of a test batch's compile time under the sanitizers). Clang
  # stamps a precompiled header with its time unless told not to, which
  # keeps a compiler cache from reusing anything built on it.
  if(TAVO_TEST_PCH)
    target_precompile_headers(${name} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  # In an optimised build the code under test is the libraries', built as
  # users get it; the test files' own code (assertions, fixtures, reference
  # loops) needs no more than -Og, which compiles in two thirds of -O2's
  # time. Given last, it overrides the build type's level.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavo_testing GTest::gmock
                        GTest::gtest_main Threads::Threads)
  # The dynamic-type checks are for the code under test, which keeps them:
  # in the tests' own calls (the framework's and mocks' virtual calls above
  # all) they catch little and cost a third of a test file's compile time.
  # Likewise the null, alignment and pointer-overflow checks on every access
  # the framework's macros expand to cost a further quarter; the libraries
  # keep every check, and AddressSanitizer still watches the tests' own
  # memory.
  if(TAVO_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE
        -fno-sanitize=vptr,function,null,alignment,pointer-overflow)
  endif()
  # Under AddressSanitizer a position-independent test executable spends a
  # sixth of its start-up on millions of relative relocations (pointers in
  # the sanitizer's global descriptors); a fixed address has none, and the
  # tests need no address randomisation.
  if(TAVO_SANITIZE MATCHES "address")
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # Labelled with the executable's name, so that one area's tests can be
  # picked (ctest -L tavo_crash_tests). A case has 300 s, a suite of several
  # 600 s.
  set(script ${PROJECT_SOURCE_DIR}/cmake/tavo_gtest_suites.cmake)
  set(costs ${PROJECT_SOURCE_DIR}/tools/ctest_costs.txt)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${name}>]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${script}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${costs}]==])\n"
    "    include([==[${script}]==])\n"
    "    tavo_write_suite_tests(\n"
    "      EXECUTABLE [==[$<TARGET_FILE:${name}>]==]\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      CTEST_FILE [==[${tests_file}]==]\n"
    "      TIMEOUT 300 SUITE_TIMEOUT 600 SERIAL ${serial} LABELS ${name}\n"
    "      COSTS [==[${costs}]==] SHORT 3 GROUP 12\n"
    "      PER_CASE ${ARG_PER_CASE} SERIAL_SUITES ${ARG_SERIAL_SUITES}\n"
    "      ALONE_SUITES ${ARG_ALONE_SUITES})\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "  include([==[${script}]==])\n"
    "  tavo_check_unique_tests([==[${tests_file}]==] ${name})\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Fuzzing: with -DTAVO_FUZZ=ON (clang only) every library is built with
# libFuzzer coverage and AddressSanitizer, and tavo_add_fuzzer targets exist:
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTAVO_FUZZ=ON \
#     -DTAVO_TESTS=OFF
# A fuzz target is a *_fuzzer.cc beside the code it feeds, with its seed
# corpus in the folder <name>_corpus/ next to it.
if(TAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVO_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# tavo_add_fuzzer(<target> SOURCES <file>... [DEPS <target>...])
# SOURCES holds the fuzz entry point only; the code under test comes from
# the area's library in DEPS (cmake --build build/fuzz --target <target>).
function(tavo_add_fuzzer name)
  if(NOT TAVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tavo_uses_rapidjson(<file>...): Debian's rapidjson offsets a null
# pointer when the first push grows an empty stack, which UBSan's
# pointer-overflow check stops on in every test that reads or writes JSON
# with it. The files that use it go without that one check (and, having
# their own options, out of the unity batches).
function(tavo_uses_rapidjson)
  if(TAVO_SANITIZE MATCHES "undefined")
    set_source_files_properties(${ARGN} PROPERTIES
                                COMPILE_OPTIONS -fno-sanitize=pointer-overflow)
  endif()
endfunction()
