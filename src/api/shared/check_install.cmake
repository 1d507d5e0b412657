# Installs the SDK component of the build into a fresh prefix, builds the
# README's example against it alone (find_package(Tavo)) and runs it; also
# checks the pkg-config file of the installed tree.
#   cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DWORK=<scratch dir>
#         -DGENERATOR=... -DCXX=... -DFLAGS=... -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endmacro()
run(${CMAKE_COMMAND} --install ${BUILD} --component sdk --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/push -B ${WORK}/example
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/example)
file(MAKE_DIRECTORY ${WORK}/home)
run(${CMAKE_COMMAND} -E env HOME=${WORK}/home ${WORK}/example/push_example
    --check)
file(GLOB_RECURSE pc ${prefix}/*/tavo.pc)
if(NOT pc)
  message(FATAL_ERROR "no tavo.pc installed")
endif()
get_filename_component(pcdir ${pc} DIRECTORY)
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG}
      --cflags --libs tavo)
  if(NOT out MATCHES "-I[^ ]*/include/tavo" OR NOT out MATCHES "-ltavo")
    message(FATAL_ERROR "pkg-config gives: ${out}")
  endif()
endif()
message(STATUS "installed SDK builds and runs the example")
