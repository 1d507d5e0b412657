# Registers a test executable's tests with CTest one gtest suite at a time:
# a sanitizer build spends a quarter of a second starting and leaving each
# process, more than most of our cases take to run, so a process per case
# cost CI more than the tests did.
#
# Run by ctest before the tests (like gtest_discover_tests' PRE_TEST mode):
# lists the executable's tests and writes the add_test calls into CTEST_FILE.
# Each suite becomes the test "<suite>.*", running --gtest_filter=<suite>.*
# (value-parameterised and typed suites keep their "Prefix/" or "/N" in the
# suite name). The suites in PER_CASE keep a test per case, "<suite>.<case>",
# for cases that cannot share a process. The suites in SERIAL_SUITES run
# alone, whatever SERIAL says for the rest.
#
# A suite's test gets no SKIP_REGULAR_EXPRESSION: ctest would report the
# whole suite as skipped, hiding a failing case, when any one case skips.
#
# Short suites share a process. Under AddressSanitizer, on a small virtual
# machine, starting and leaving a big test executable costs up to a second
# (relocations, page faults, the leak check at exit), more than most suites
# take to run. The suites that COSTS (an earlier run's CTest cost data) says
# take at most SHORT seconds are grouped, in their order, into tests of
# about GROUP seconds each, named by their filter, "<suite>.*:<suite>.*"
# (so a selection by suite name finds them with (^|:)<suite>\.), with the
# group's cost set for CTest's ordering. A suite of unknown cost (new), a
# peer test (another program's threads and sockets), a death test or a
# network-namespace test (both fork or re-run the executable), and the
# suites in ALONE_SUITES stay tests of their own.

function(tavo_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;CTEST_FILE;TIMEOUT;SUITE_TIMEOUT;SERIAL;LABELS;COSTS;SHORT;GROUP"
                        "PER_CASE;SERIAL_SUITES;ALONE_SUITES" ${ARGN})
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed "
                        "(${result}):\n${output}\n${errors}")
  endif()

  # Suites in order, each with its cases.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite})
    elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
      list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  # An earlier run's cost of each suite ("<suite>.* <runs> <seconds>").
  if(ARG_COSTS AND EXISTS "${ARG_COSTS}")
    file(STRINGS "${ARG_COSTS}" cost_lines REGEX "^[A-Za-z_][A-Za-z0-9_/]*\\.\\* ")
    foreach(line IN LISTS cost_lines)
      if(line MATCHES "^([A-Za-z0-9_/]+)\\.\\* [0-9]+ ([0-9.]+)")
        set(name "${CMAKE_MATCH_1}")
        # Tenths of a second: math() counts in integers.
        string(REGEX REPLACE "^([0-9]+)$" "\\1.0" tenths "${CMAKE_MATCH_2}")
        string(REGEX REPLACE "^([0-9]*)\\.([0-9]).*" "\\1\\2" tenths "${tenths}")
        math(EXPR tenths "${tenths} + 0")
        set(cost_${name} "${tenths}")
      endif()
    endforeach()
  endif()

  set(script "")
  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==] "
             "RUN_SERIAL ${ARG_SERIAL} LABELS [==[${ARG_LABELS}]==]")
  string(CONCAT common ${common})
  set(group_filter "")
  set(group_cost 0)
  foreach(suite IN LISTS suites)
    set(cases ${cases_${suite}})
    list(FILTER cases EXCLUDE REGEX "^DISABLED_")
    list(FIND ARG_PER_CASE "${suite}" per_case)
    list(FIND ARG_SERIAL_SUITES "${suite}" serial)
    list(FIND ARG_ALONE_SUITES "${suite}" alone)
    if(ARG_SHORT AND cases AND per_case EQUAL -1 AND serial EQUAL -1 AND
       alone EQUAL -1 AND DEFINED cost_${suite} AND
       NOT suite MATCHES "^DISABLED_|PeerTest$|DeathTest$|Netns")
      math(EXPR short "${ARG_SHORT} * 10")
      if(NOT cost_${suite} GREATER short)
        if(group_filter)
          string(APPEND group_filter ":")
        endif()
        string(APPEND group_filter "${suite}.*")
        math(EXPR group_cost "${group_cost} + ${cost_${suite}}")
        _tavo_flush_group(FALSE)
        continue()
      endif()
    endif()
    set(cases ${cases_${suite}})
    list(LENGTH cases n)
    set(enabled ${cases})
    list(FILTER enabled EXCLUDE REGEX "^DISABLED_")
    # (list(FIND): ctest reads this file with no policy set for IN_LIST.)
    list(FIND ARG_PER_CASE "${suite}" per_case)
    if(per_case GREATER -1)
      foreach(case IN LISTS cases)
        set(test "${suite}.${case}")
        string(APPEND script
          "add_test([==[${test}]==] [==[${ARG_EXECUTABLE}]==] "
          "[==[--gtest_filter=${test}]==] --gtest_also_run_disabled_tests)\n"
          "set_tests_properties([==[${test}]==] PROPERTIES ${common} "
          "TIMEOUT ${ARG_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
          string(APPEND script
            "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
        endif()
      endforeach()
      continue()
    endif()
    # A suite's cases run one after the other: a longer budget than one
    # case's when there are several.
    set(timeout ${ARG_TIMEOUT})
    if(n GREATER 1)
      set(timeout ${ARG_SUITE_TIMEOUT})
    endif()
    set(test "${suite}.*")
    string(APPEND script
      "add_test([==[${test}]==] [==[${ARG_EXECUTABLE}]==] "
      "[==[--gtest_filter=${test}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ${common} "
      "TIMEOUT ${timeout})\n")
    list(FIND ARG_SERIAL_SUITES "${suite}" serial)
    if(serial GREATER -1)
      string(APPEND script
        "set_tests_properties([==[${test}]==] PROPERTIES RUN_SERIAL TRUE)\n")
    endif()
    # Disabled cases are not run (as before, when each was its own disabled
    # test); a suite with nothing else stays visible as disabled.
    if(suite MATCHES "^DISABLED_" OR NOT enabled)
      string(APPEND script
        "set_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  _tavo_flush_group(TRUE)
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()

# Ends the group of short suites being gathered (in the caller's scope)
# once it holds GROUP seconds, or at once with TRUE.
macro(_tavo_flush_group now)
  math(EXPR _group_limit "${ARG_GROUP} * 10")
  # (A variable: ctest reads this file with no policy set for constants.)
  set(_group_now ${now})
  if(group_filter AND (_group_now OR NOT group_cost LESS _group_limit))
    math(EXPR _group_seconds "${group_cost} / 10")
    string(APPEND script
      "add_test([==[${group_filter}]==] [==[${ARG_EXECUTABLE}]==] "
      "[==[--gtest_filter=${group_filter}]==])\n"
      "set_tests_properties([==[${group_filter}]==] PROPERTIES ${common} "
      "TIMEOUT ${ARG_SUITE_TIMEOUT} COST ${_group_seconds})\n")
    set(group_filter "")
    set(group_cost 0)
  endif()
endmacro()

# A suite of the same name in two executables would be two tests of one
# name, and ctest sets a name's properties (labels, working directory) on
# both: refuse it, before any test runs.
function(tavo_check_unique_tests ctest_file label)
  file(STRINGS "${ctest_file}" adds REGEX "^add_test\\(")
  foreach(line IN LISTS adds)
    string(REGEX REPLACE "^add_test\\(\\[==\\[([^]]*)\\]==\\].*" "\\1" test "${line}")
    get_property(owner GLOBAL PROPERTY "TAVO_TEST_OWNER ${test}")
    if(owner AND NOT owner STREQUAL label)
      message(FATAL_ERROR "The test ${test} is in ${owner} and in ${label}: "
                          "rename one of the two gtest suites.")
    endif()
    set_property(GLOBAL PROPERTY "TAVO_TEST_OWNER ${test}" "${label}")
  endforeach()
endfunction()
