# The speech engines: sherpa-onnx's C library, which scripts/setup unpacks into
# deps/ beside the ONNX Runtime it loads, and the tiny generated test models.
set(SHERPA_ONNX_DIR ${PROJECT_SOURCE_DIR}/deps/sherpa-onnx)
if(NOT EXISTS ${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so)
  message(FATAL_ERROR "sherpa-onnx is not in ${SHERPA_ONNX_DIR}: run scripts/setup")
endif()
# Opened on first use (loading it and ONNX Runtime costs tens of milliseconds
# per process): never linked, found through the programs' RUNPATH in the
# Frameworks folder beside them, where both libraries are copied in the build
# tree and installed.
quorvel_soname(${CMAKE_CURRENT_SOURCE_DIR}/src/speech/sherpa.cpp sherpa-onnx-c-api ${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so)
set(SHERPA_ONNX_FILES ${SHERPA_ONNX_DIR}/libsherpa-onnx-c-api.so ${SHERPA_ONNX_DIR}/libonnxruntime.so)
quorvel_shipped(quorvel_frameworks ${PROJECT_BINARY_DIR}/${QUORVEL_FRAMEWORKS} ${SHERPA_ONNX_FILES})
add_dependencies(quorvel_core quorvel_frameworks)
install(FILES ${SHERPA_ONNX_FILES} DESTINATION lib/quorvel/${QUORVEL_FRAMEWORKS})

# Random-weight models with the inputs, outputs and metadata the engines read,
# written by Debian's python3-onnx at build time.
find_program(QUORVEL_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(QUORVEL_TEST_MODELS ${CMAKE_BINARY_DIR}/test-models)
set(QUORVEL_SILERO_VAD ${PROJECT_SOURCE_DIR}/deps/models/silero_vad.onnx)
set(MAKE_MODELS ${CMAKE_CURRENT_SOURCE_DIR}/tests/speech/make_models.py)
add_custom_command(
  OUTPUT ${QUORVEL_TEST_MODELS}/embedder.onnx
  COMMAND ${QUORVEL_DEBIAN_PYTHON} ${MAKE_MODELS} ${QUORVEL_TEST_MODELS}
  DEPENDS ${MAKE_MODELS}
  COMMENT "Generating the speech test models")
add_custom_target(speech_test_models ALL DEPENDS ${QUORVEL_TEST_MODELS}/embedder.onnx)

foreach(speech_tests core_speech_test core_pipeline_test)
  if(TARGET ${speech_tests})
    # The models are found beside the build folder's test programs (tests/speech/fixtures.hpp).
    target_compile_definitions(${speech_tests} PRIVATE QUORVEL_SILERO_VAD="${QUORVEL_SILERO_VAD}")
    add_dependencies(${speech_tests} speech_test_models)
  endif()
endforeach()

# The diarizer: ONNX Runtime's C API on the very runtime sherpa-onnx loads
# (headers that scripts/setup unpacks beside it), and kissfft for its
# features.
set(ONNXRUNTIME_INCLUDE ${PROJECT_SOURCE_DIR}/deps/onnxruntime/include)
if(NOT EXISTS ${ONNXRUNTIME_INCLUDE}/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime's headers are not in ${ONNXRUNTIME_INCLUDE}: run scripts/setup")
endif()
# The same runtime, by the SONAME sherpa-onnx itself asks for.
quorvel_soname(${CMAKE_CURRENT_SOURCE_DIR}/src/speech/ort.cpp onnxruntime ${SHERPA_ONNX_DIR}/libonnxruntime.so)
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${ONNXRUNTIME_INCLUDE})
# kissfft is opened on the first spectrum, like the other libraries few commands need.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
quorvel_headers_of(kissfft_headers PkgConfig::KISSFFT)
quorvel_soname(${CMAKE_CURRENT_SOURCE_DIR}/src/speech/sortformer_stream/features.cpp kissfft-float ${KISSFFT_LINK_LIBRARIES})
target_link_libraries(quorvel_core PUBLIC onnxruntime_headers kissfft_headers)

# Random-weight diarizer models in both output forms, with dynamic and fixed
# shapes, with and without metadata.
set(MAKE_DIARIZER_MODELS ${CMAKE_CURRENT_SOURCE_DIR}/tests/speech/make_diarizer_models.py)
add_custom_command(
  OUTPUT ${QUORVEL_TEST_MODELS}/diarizer/preds.onnx
  COMMAND ${QUORVEL_DEBIAN_PYTHON} ${MAKE_DIARIZER_MODELS} ${QUORVEL_TEST_MODELS}/diarizer
  DEPENDS ${MAKE_DIARIZER_MODELS}
  COMMENT "Generating the diarizer test models")
add_custom_target(diarizer_test_models ALL DEPENDS ${QUORVEL_TEST_MODELS}/diarizer/preds.onnx)
# The finalisation tests in pipeline separate speakers with them too.
foreach(diarizer_tests core_speech_test core_pipeline_test)
  if(TARGET ${diarizer_tests})
    add_dependencies(${diarizer_tests} diarizer_test_models)
  endif()
endforeach()

# The same generated models installed as the program finds its own: each file
# at its manifest path, padded to its pinned length, and recorded in a
# verified-models cache beside them. Tests link the folder into their app-data.
set(QUORVEL_INSTALLED_MODELS ${QUORVEL_TEST_MODELS}/installed)
set(INSTALL_MODELS ${CMAKE_CURRENT_SOURCE_DIR}/tests/speech/install_models.py)
add_custom_command(
  OUTPUT ${QUORVEL_INSTALLED_MODELS}/models-verified.json
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORVEL_INSTALLED_MODELS}
  COMMAND ${QUORVEL_DEBIAN_PYTHON} ${INSTALL_MODELS} ${QUORVEL_INSTALLED_MODELS}/models --mark-verified
  DEPENDS ${INSTALL_MODELS} ${MAKE_MODELS} ${MAKE_DIARIZER_MODELS} ${CMAKE_CURRENT_SOURCE_DIR}/src/models/builtin_manifest.cpp
  COMMENT "Installing the generated speech models at their pinned lengths")
add_custom_target(installed_test_models ALL DEPENDS ${QUORVEL_INSTALLED_MODELS}/models-verified.json)
set(QUORVEL_INSTALLED_MODELS ${QUORVEL_INSTALLED_MODELS} PARENT_SCOPE)
