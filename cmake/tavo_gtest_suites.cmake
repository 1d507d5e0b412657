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

function(tavo_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;CTEST_FILE;TIMEOUT;SUITE_TIMEOUT;SERIAL;LABELS"
                        "PER_CASE;SERIAL_SUITES" ${ARGN})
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

  set(script "")
  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==] "
             "RUN_SERIAL ${ARG_SERIAL} LABELS [==[${ARG_LABELS}]==]")
  string(CONCAT common ${common})
  foreach(suite IN LISTS suites)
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
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()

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
