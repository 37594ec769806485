# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DSCDOC=... -DSOURCE=... -DPAGE=... -P scdoc.cmake: scdoc reads standard input only.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${PAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PAGE})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
