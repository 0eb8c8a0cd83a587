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
# ICU's common library and its data from their static archives: two shared
# libraries fewer to map and bind at every start. Libraries opened later that
# need ICU (libxml2 under the decoders and the archive reader) bring the shared
# copy for themselves; the program's copy is kept out of its exported symbols,
# so each binds to its own.
quorvel_headers_of(icu_headers ICU::uc)
find_library(ICU_UC_ARCHIVE NAMES libicuuc.a REQUIRED)
find_library(ICU_DATA_ARCHIVE NAMES libicudata.a REQUIRED)
target_link_libraries(quorvel_core PUBLIC icu_headers ${ICU_UC_ARCHIVE} ${ICU_DATA_ARCHIVE} ${CMAKE_DL_LIBS})
# One archive an option: mold 1.10 loops on a list of them.
target_link_options(quorvel_core INTERFACE -Wl,--exclude-libs,libicuuc.a -Wl,--exclude-libs,libicudata.a)
