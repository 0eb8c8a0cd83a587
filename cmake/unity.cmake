# Unity builds: each big target compiles its sources a batch at a time, one
# translation unit per batch, so the headers every file includes are parsed
# and their templates instantiated once per batch instead of once per file.
# A file's anonymous namespace and static helpers are then shared with the
# others of its batch, so their names must differ across a target's files.
option(QUORVEL_UNITY "Compile the libraries and the test programs in batches (unity builds)" ON)
set(QUORVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

function(quorvel_unity target)
  if(NOT QUORVEL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_BATCH_SIZE})
  # A class of one file whose member has a type of another file's anonymous
  # namespace is only ever seen in that one batch, which g++ cannot tell.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
