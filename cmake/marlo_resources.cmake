# The effects engine's resource folder: every file of src/marlo/shaders/
# packed by marlo_pack into <resource folder>/marlo_res/shaders/<name>.marlo.
#
# tavo_pack_marlo_resources(<target> <resource folder>) adds <target>, which
# packs what changed; the folder is installed beside libtavo.so, where the
# engine looks for it by default (platform::ResourceRootFolder).
function(tavo_pack_marlo_resources target folder)
  file(GLOB sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/marlo/shaders/*)
  set(outputs)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME)
    set(out ${folder}/marlo_res/shaders/${name}.marlo)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/marlo_res/shaders
      COMMAND marlo_pack ${src} ${out}
      DEPENDS marlo_pack ${src}
      COMMENT "Packing shader ${name}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  install(DIRECTORY ${folder} DESTINATION lib)
endfunction()
