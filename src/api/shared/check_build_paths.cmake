# The library as a release install ships it (stripped) names no folder of
# the machine that built it: the source folder and the build folder.
#   cmake -DLIB=<libtavo.so> -DSTRIP=<strip> -DWORK=<scratch dir>
#         "-DFOLDERS=<folder>;<folder>" -P check_build_paths.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(stripped ${WORK}/libtavo.so)
execute_process(COMMAND ${STRIP} -o ${stripped} ${LIB} RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRIP} ${LIB} failed: ${err}")
endif()
foreach(folder ${FOLDERS})
  execute_process(COMMAND grep -a -o -F ${folder} ${stripped}
                  COMMAND wc -l OUTPUT_VARIABLE hits
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(hits GREATER 0)
    execute_process(
        COMMAND bash -c "strings -a '${stripped}' | grep -F '${folder}' | head -5"
        OUTPUT_VARIABLE sample)
    message(FATAL_ERROR "libtavo.so names ${folder} ${hits} times, e.g.:\n"
                        "${sample}")
  endif()
endforeach()
message(STATUS "libtavo.so names none of: ${FOLDERS}")
