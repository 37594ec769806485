# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the seeds of ggml_model_fuzz into OUT with make_ggml_model.py (SCRIPT): whole
# small Parakeet files, good and damaged, and Whisper and Silero files, which the fuzzer
# reads up to its length limit. Generated, never committed, like every model file.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
# Each recipe: the seed's name, then the generator's arguments, separated by spaces.
set(recipes
  "parakeet-good --kind parakeet --shape fuzz"
  "whisper-good --kind whisper"
  "whisper-multilingual --kind whisper --vocab multilingual"
  "silero-good --kind silero")
foreach(damage cut-header cut-vocab no-tensors vocab-short vocab-long zero-durations five-dims
               truncated missing-tensor)
  list(APPEND recipes "parakeet-${damage} --kind parakeet --shape fuzz --damage ${damage}")
endforeach()
foreach(damage cut-header cut-after-vocab truncated)
  list(APPEND recipes "whisper-${damage} --kind whisper --damage ${damage}"
                      "silero-${damage} --kind silero --damage ${damage}")
endforeach()
foreach(recipe IN LISTS recipes)
  separate_arguments(parts UNIX_COMMAND "${recipe}")
  list(POP_FRONT parts name)
  execute_process(COMMAND ${PYTHON} ${SCRIPT} ${parts} --out ${OUT}/${name}.bin
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_ggml_model.py failed for the seed ${name}")
  endif()
endforeach()
