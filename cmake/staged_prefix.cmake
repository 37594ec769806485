# SPDX-License-Identifier: GPL-3.0-or-later
# A staged prefix for running the installed daemon as a black box (tests and benchmarks).
# Its fixed paths are compiled from the install prefix, so a second configuration of the
# project is built for a prefix inside this build tree, the same way as this tree
# (compiler, build type, sanitizer), with only the programs. The test worker stands in for
# the recognition worker (the real Parakeet worker is staged as it is), an energy-mode control file for the speech-detection model, and
# espeak-ng recordings for the benchmark fixtures. Everything is made at build time, so
# parallel runs only read it; the one exception, a schema compiled into the prefix's
# schema directory for a test, is made and removed under a lock
# (tests/support/daemon_sandbox.h).
#
# Defines VOCETTE_STAGED_PREFIX and the target vocette_staged_prefix; the including tree
# must define the target vocette-test-worker.
# Set before the guard: a second includer lives in another directory scope.
set(VOCETTE_STAGED_PREFIX ${CMAKE_BINARY_DIR}/staged)
include_guard(GLOBAL)
include(ExternalProject)

ExternalProject_Add(vocette_staged_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/staged-build
  PREFIX ${CMAKE_BINARY_DIR}/staged-build/external
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_CACHE_ARGS
    -DCMAKE_INSTALL_PREFIX:PATH=${VOCETTE_STAGED_PREFIX}
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER:FILEPATH=${CMAKE_CXX_COMPILER}
    -DCMAKE_C_FLAGS:STRING=${CMAKE_C_FLAGS}
    -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
    -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
    -DVOCETTE_SANITIZE:STRING=${VOCETTE_SANITIZE}
    -DVOCETTE_WERROR:BOOL=${VOCETTE_WERROR}
    -DVOCETTE_TESTS:BOOL=OFF
    -DVOCETTE_BENCHMARKS:BOOL=OFF
    -DVOCETTE_FUZZ:BOOL=OFF
    -DVOCETTE_BENCHMARK_FIXTURES:BOOL=OFF
    -DVOCETTE_DEMO:BOOL=OFF
    -DVOCETTE_REFERENCE_WORKER:BOOL=OFF
    -DVOCETTE_MAN_PAGES:BOOL=OFF
  # Source changes must reach the staged daemon; an up-to-date inner build costs little.
  BUILD_ALWAYS TRUE)

set(staged_support ${PROJECT_SOURCE_DIR}/tests/support)
set(staged_framework ${VOCETTE_STAGED_PREFIX}/share/brenvik-whisper-framework)
set(staged_inputs ${CMAKE_BINARY_DIR}/staged-inputs)
file(WRITE ${staged_inputs}/speech-detection.conf
  "# The test worker decides speech by energy: espeak-ng speech is loud, silence is zero.\n"
  "threshold 300\n")
# Compiled from its sources rather than the test support library, which needs GoogleTest
# and is absent from trees built without tests.
add_executable(staged_fixtures ${PROJECT_SOURCE_DIR}/tests/integration/staged_fixtures.cpp
  ${staged_support}/benchmark_fixtures.cpp ${staged_support}/speech_fixture.cpp
  ${staged_support}/run_tool.cpp)
target_include_directories(staged_fixtures PRIVATE ${staged_support})
target_link_libraries(staged_fixtures PRIVATE vocette_common nlohmann_json::nlohmann_json)
add_custom_command(
  OUTPUT ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-whisper-worker
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOCETTE_STAGED_PREFIX}/libexec
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vocette-test-worker>
          ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-whisper-worker
  DEPENDS vocette-test-worker
  COMMENT "Staging the test worker as the recognition worker")
add_custom_command(
  OUTPUT ${staged_framework}/models/ggml-silero-v6.2.0.bin
  COMMAND ${CMAKE_COMMAND} -E copy ${staged_inputs}/speech-detection.conf
          ${staged_framework}/models/ggml-silero-v6.2.0.bin
  DEPENDS ${staged_inputs}/speech-detection.conf)
add_custom_command(
  OUTPUT ${staged_framework}/benchmark/manifest.json
  COMMAND staged_fixtures ${staged_framework}/benchmark
  DEPENDS staged_fixtures
  COMMENT "Staging the benchmark recordings")
set(staged_outputs ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-whisper-worker
  ${staged_framework}/models/ggml-silero-v6.2.0.bin ${staged_framework}/benchmark/manifest.json)
# The real Parakeet worker, installed as it is: the daemon starts it for a Parakeet
# model directory, and nothing in it depends on the prefix.
if(TARGET brenvik-parakeet-worker)
  add_custom_command(
    OUTPUT ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-parakeet-worker
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VOCETTE_STAGED_PREFIX}/libexec
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:brenvik-parakeet-worker>
            ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-parakeet-worker
    DEPENDS brenvik-parakeet-worker
    COMMENT "Staging the Parakeet worker")
  list(APPEND staged_outputs ${VOCETTE_STAGED_PREFIX}/libexec/brenvik-parakeet-worker)
endif()
add_custom_target(vocette_staged_prefix DEPENDS ${staged_outputs})
add_dependencies(vocette_staged_prefix vocette_staged_build)
