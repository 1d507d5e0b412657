# cmake -DLIB=libtavo.so -DCLASSES=<list> -DFUNCTIONS=<list> [-DNM=nm]
#   -P check_exports.cmake
# Fails unless every defined dynamic symbol of LIB belongs to a public class
# (member, vtable, VTT, typeinfo, thunk) or is a public free function, apart
# from the linker's own markers; and unless the entry points are there.
cmake_minimum_required(VERSION 3.25)
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D -C --defined-only ${LIB}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}: ${err}")
endif()

string(REPLACE "\n" ";" lines "${out}")
set(linker_markers _init _fini _edata _end __bss_start)
set(bad)
set(names)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <demangled name>"
  if(NOT line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.*)$")
    list(APPEND bad "${line}")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND names "${name}")
  if(name IN_LIST linker_markers)
    continue()
  endif()
  string(REGEX REPLACE "^(vtable for |VTT for |typeinfo for |typeinfo name for |non-virtual thunk to |virtual thunk to )"
         "" entity "${name}")
  set(ok FALSE)
  foreach(c IN LISTS CLASSES)
    if(entity STREQUAL c OR entity MATCHES "^${c}::")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  foreach(f IN LISTS FUNCTIONS)
    if(entity MATCHES "^${f}\\(")
      set(ok TRUE)
      break()
    endif()
  endforeach()
  if(NOT ok)
    list(APPEND bad "${name}")
  endif()
endforeach()

list(LENGTH names count)
if(bad)
  list(LENGTH bad nbad)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR
          "${LIB} exports ${nbad} non-public symbols:\n  ${shown}")
endif()

# An empty or crippled export list would pass the check above.
set(wanted "vtable for TavoLivePusher" "typeinfo for TavoView")
foreach(f IN LISTS FUNCTIONS)
  list(APPEND wanted "${f}(")
endforeach()
foreach(w IN ITEMS ${wanted} "TavoLivePusher::initWithConfig("
                   "TavoLivePushConfig::initWithResolution("
                   "ZephScreenShareExt::sharedInstance("
                   "ZephScreenShareProxy::initWithUserDefaults("
                   "ZephSocketServer::init(")
  string(FIND "${out}" "${w}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIB} does not export ${w}")
  endif()
endforeach()
message(STATUS "${LIB}: ${count} exported symbols, all public")
