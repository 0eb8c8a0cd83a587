# Text rules of the core: ICU for composition and character properties, and the
# pinyin tables generated from the Unihan readings of Debian's unicode-data.
# Included from core/CMakeLists.txt after quorvel_core is defined.
find_package(ICU REQUIRED COMPONENTS uc)
find_file(UNIHAN_READINGS NAMES Unihan_Readings.txt Unihan_Readings.txt.bz2
          PATHS /usr/share/unicode NO_DEFAULT_PATH REQUIRED
          DOC "Unihan_Readings.txt of the unicode-data package")

set(PINYIN_TOOLS ${CMAKE_CURRENT_LIST_DIR}/../tools)
set(PINYIN_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/pinyin_tables.cpp)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${PINYIN_SOURCE}
  COMMAND ${PYTHON3} -B ${PINYIN_TOOLS}/gen_pinyin.py ${UNIHAN_READINGS}
          ${PINYIN_TOOLS}/pinyin_names.txt ${PINYIN_SOURCE}
  DEPENDS ${UNIHAN_READINGS} ${PINYIN_TOOLS}/gen_pinyin.py ${PINYIN_TOOLS}/pinyin_names.txt
  COMMENT "Generating pinyin tables"
  VERBATIM)

target_sources(quorvel_core PRIVATE ${PINYIN_SOURCE})
# ICU's common library is opened on first use (text/icu_library.cpp), with
# its data library under it: nothing of it is relocated at a start that never
# looks at a character beyond ASCII. Libraries opened later that need ICU
# (libxml2 under the decoders and the archive reader) find the same copy.
quorvel_headers_of(icu_headers ICU::uc)
target_link_libraries(quorvel_core PUBLIC icu_headers)
quorvel_soname(${CMAKE_CURRENT_SOURCE_DIR}/src/text/icu_library.cpp icuuc ${ICU_UC_LIBRARY_RELEASE})
