# The effects engine's resource folder: every file of src/marlo/shaders/
# packed by marlo_pack into <resource folder>/marlo_res/shaders/<name>.marlo,
# and the generated resources (tables, and later masks, meshes, parameter
# files) under <resource folder>/marlo_res/<folder>/, each folder written by
# one script of tools/. A new kind adds one line to
# TAVO_MARLO_GENERATED_RESOURCES: its folder, the script (run with python3
# and the output folder as its argument) and the files it writes.
#
# tavo_pack_marlo_resources(<target> <resource folder>) adds <target>, which
# packs what changed; the folder is installed beside libtavo.so, where the
# engine looks for it by default (platform::ResourceRootFolder).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# folder|script|file...
set(TAVO_MARLO_GENERATED_RESOURCES
    "lookups|tools/marlo_tables/make_tables.py|skin_prob.png|zeph_white.png|brighten.png"
    "makeup|tools/marlo_makeup/make_face_masks.py|mask/stdface_normalized_280.txt|mask/stdface_element_whole.txt|mask/stdface_element_highlight.txt|mask/stdface_element_eyeball.txt|mask/stdface_element_mouth.txt|mask/stdface_element_eye_brow.txt|res/resource_std/whole.txt|res/resource_std/highlight.txt|res/resource_std/eyeball.txt|res/resource_std/mouth.txt|res/resource_std/eye_brow.txt|eyebrow/arched.half.txt|eyebrow/arched.whole.txt"
    "facebuffing|tools/marlo_face/make_face_resources.py|lucet_texcoord_240.txt|face.png|white_teeth_64.png|lips_64.png|highlight.png")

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
  foreach(entry ${TAVO_MARLO_GENERATED_RESOURCES})
    string(REPLACE "|" ";" fields "${entry}")
    list(POP_FRONT fields subfolder script)
    set(dir ${folder}/marlo_res/${subfolder})
    list(TRANSFORM fields PREPEND ${dir}/ OUTPUT_VARIABLE files)
    add_custom_command(
      OUTPUT ${files}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/${script} ${dir}
      DEPENDS ${PROJECT_SOURCE_DIR}/${script}
      COMMENT "Generating marlo_res/${subfolder}"
      VERBATIM)
    list(APPEND outputs ${files})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  # With the SDK, beside libtavo.so, where the engine looks by default.
  include(GNUInstallDirs)
  install(DIRECTORY ${folder} DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT sdk)
endfunction()
