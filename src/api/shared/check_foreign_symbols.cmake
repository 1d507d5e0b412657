# cmake -DLIB=libtavo.so -DFOREIGN=libopenh264.so.7 "-DEXES=<list>"
#   [-DNM=nm] [-DREADELF=readelf] -P check_foreign_symbols.cmake
# The encoder shares its source names with another H.264 library. Fails when
# LIB exports any encoder-looking name or any name FOREIGN exports (either
# library's calls could then bind into the other's code), or when LIB or one
# of EXES records a run-time need of the other library.
cmake_minimum_required(VERSION 3.25)
if(NOT NM)
  set(NM nm)
endif()
if(NOT READELF)
  set(READELF readelf)
endif()

function(defined_symbols file out)
  execute_process(COMMAND ${NM} -D --defined-only ${file}
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${err}")
  endif()
  string(REGEX REPLACE "[^\n]* [A-Za-z] ([^\n]*)" "\\1" text "${text}")
  string(REPLACE "\n" ";" names "${text}")
  list(REMOVE_ITEM names "" _init _fini _edata _end __bss_start)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_symbols(${LIB} ours)
set(bad)
foreach(name IN LISTS ours)
  if(name MATCHES "Wels|_ZN7WelsEnc|_ZN10WelsCommon|_ZTVN7WelsEnc|ISVCEncoder")
    list(APPEND bad "${name}")
  endif()
endforeach()
if(bad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "${LIB} exports encoder names:\n  ${shown}")
endif()

if(NOT EXISTS "${FOREIGN}")
  message(FATAL_ERROR "no ${FOREIGN} to compare with (scripts/deps.sh "
          "installs libopenh264-dev)")
endif()
defined_symbols(${FOREIGN} theirs)
set(common)
foreach(name IN LISTS ours)
  if(name IN_LIST theirs)
    list(APPEND common "${name}")
  endif()
endforeach()
if(common)
  list(JOIN common "\n  " shown)
  message(FATAL_ERROR "${LIB} exports names that ${FOREIGN} exports too:\n"
          "  ${shown}")
endif()

foreach(file IN LISTS LIB EXES)
  execute_process(COMMAND ${READELF} -d ${file}
                  OUTPUT_VARIABLE dyn ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${file}: ${err}")
  endif()
  if(dyn MATCHES "NEEDED[^\n]*libopenh264")
    message(FATAL_ERROR "${file} needs libopenh264 at run time")
  endif()
endforeach()
list(LENGTH ours n)
message(STATUS "${LIB}: ${n} exported names, none an encoder's or "
        "${FOREIGN}'s")
