# Installs the SDK component of the build into a fresh prefix as a release
# install is made (stripped), builds the README's example against it alone
# (find_package(Tavo)) and runs it, builds the screen-share example's two
# programs against it, and checks the pkg-config file of the installed tree.
# The package, the pkg-config file, the library's file name and
# TavoSDKInfo::version() all carry VERSION.
#   cmake -DBUILD=<build dir> -DSOURCE=<source dir> -DWORK=<scratch dir>
#         -DGENERATOR=... -DVERSION=... -DCXX=... -DFLAGS=...
#         -P check_install.cmake
file(REMOVE_RECURSE ${WORK})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(prefix ${WORK}/prefix)
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endmacro()
run(${CMAKE_COMMAND} --install ${BUILD} --component sdk --prefix ${prefix}
    --strip)
# A versioned library: libtavo.so -> libtavo.so.<major> (its SONAME) ->
# libtavo.so.<version>.
file(GLOB so_links ${prefix}/*/libtavo.so ${prefix}/*/*/libtavo.so)
list(GET so_links 0 so_link)
if(NOT so_link OR NOT IS_SYMLINK ${so_link})
  message(FATAL_ERROR "libtavo.so is not a link: ${so_links}")
endif()
get_filename_component(libdir ${so_link} DIRECTORY)
if(NOT IS_SYMLINK ${libdir}/libtavo.so.${major} OR
   NOT EXISTS ${libdir}/libtavo.so.${VERSION})
  message(FATAL_ERROR "no libtavo.so.${major} -> libtavo.so.${VERSION} in "
                      "${libdir}")
endif()
find_program(READELF readelf REQUIRED)
run(${READELF} -d ${libdir}/libtavo.so.${major})
if(NOT out MATCHES "SONAME\\)[^\n]*\\[libtavo\\.so\\.${major}\\]")
  message(FATAL_ERROR "SONAME is not libtavo.so.${major}:\n${out}")
endif()
# One version: the CMake package's and pkg-config's are checked below, the
# library's own here.
file(READ ${libdir}/cmake/Tavo/TavoConfigVersion.cmake config_version)
if(NOT config_version MATCHES "set\\(PACKAGE_VERSION \"${VERSION}\"\\)")
  message(FATAL_ERROR "TavoConfigVersion.cmake does not say ${VERSION}")
endif()
# The installed tavo-push finds the library by its own RPATH alone.
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/tavo-push
    --help)
if(NOT out MATCHES "usage: tavo-push")
  message(FATAL_ERROR "installed tavo-push: ${out}")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/push -B ${WORK}/example
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/example)
file(MAKE_DIRECTORY ${WORK}/home)
run(${CMAKE_COMMAND} -E env HOME=${WORK}/home ${WORK}/example/push_example
    --check)
if(NOT out MATCHES "SDK ${VERSION}[,\n]")
  message(FATAL_ERROR "TavoSDKInfo::version() is not ${VERSION}: ${out}")
endif()
# And pushes for 5 s to a local nginx; the recording holds its tone.
execute_process(COMMAND bash ${SOURCE}/src/api/shared/installed_example_push.sh
                        ${WORK}/example/push_example ${WORK}/push
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 77)
  message(STATUS "installed example push skipped: ${out}")
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed example push failed (${rc}):\n${out}")
else()
  message(STATUS "${out}")
endif()
# The screen-share bridge's extension and host build against the installed
# headers alone, and both find the installed library.
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/screenshare -B ${WORK}/screenshare
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/screenshare)
foreach(program tavo-screenshare-ext tavo-screenshare-host)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd
      ${WORK}/screenshare/${program})
  string(FIND "${out}" "libtavo.so.${major} => ${libdir}/libtavo.so.${major}"
         at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${program} does not load ${libdir}/libtavo.so.${major}:\n"
                        "${out}")
  endif()
endforeach()
# The effects engine from the installed tree alone: a default
# configuration finds the built-in shaders beside libtavo.so, and a
# channel-swapping table turns a red patch blue.
if(NOT EXISTS ${libdir}/marlo-ios.Bundle/marlo_res/shaders)
  message(FATAL_ERROR "no resource folder beside ${libdir}/libtavo.so")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/effects -B ${WORK}/effects
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK}/effects)
run(${CMAKE_COMMAND} -E env HOME=${WORK}/home TMPDIR=${WORK}
    EGL_PLATFORM=surfaceless ${WORK}/effects/effects_example --check)
message(STATUS "${out}")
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
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir} ${PKG_CONFIG}
      --modversion tavo)
  if(NOT out STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config's version is ${out}, not ${VERSION}")
  endif()
endif()
message(STATUS "installed SDK builds and runs the example")
