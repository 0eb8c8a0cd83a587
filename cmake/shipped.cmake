# Files the program loads beside itself (platform/shipped, and the RUNPATH)
# are copied into the build tree where the installed tree has them, so that
# the built programs find them as the installed one does, through no build or
# source path.
#
#   quorvel_shipped(target folder files...)
#
# makes `target` copy each file into `folder`, again when it changes.
function(quorvel_shipped target folder)
  set(copies)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${folder}/${name}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                       COMMAND ${CMAKE_COMMAND} -E copy ${file} ${folder}/${name}
                       DEPENDS ${file}
                       COMMENT "Copying ${name} into the build tree"
                       VERBATIM)
    list(APPEND copies ${folder}/${name})
  endforeach()
  add_custom_target(${target} DEPENDS ${copies})
endfunction()
