# Every command's start: in a virtual machine each first touch of a code page
# is a trap costing tens of microseconds, and the few hundred functions every
# short command runs lay scattered over the program's 8 MB of code, forty
# traps or so; the same holds for the data they read and write. Each function
# and object of the program's libraries gets a section of its own, and the
# program's link puts those that `--version`, `--help` and `status` use
# (quorvel/start-order.txt, written by scripts/start-order) side by side at the
# front. A name the file lists and the program lacks is passed over, so a stale
# file costs only speed.
#
#   quorvel_start_sections(target)  compiles `target` one section per function and object
#   quorvel_start_order(target)     links the program in the file's order
set(QUORVEL_START_ORDER ${CMAKE_SOURCE_DIR}/quorvel/start-order.txt)
# Only the linker from the LLVM project takes an order of symbols.
find_program(QUORVEL_LLD ld.lld)

function(quorvel_start_sections target)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endfunction()

function(quorvel_start_order target)
  # The sanitized program is timed by no one.
  if(QUORVEL_SANITIZE OR NOT QUORVEL_LLD)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${QUORVEL_START_ORDER}
                      -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUORVEL_START_ORDER})
endfunction()
