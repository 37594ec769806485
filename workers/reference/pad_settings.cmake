# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DINPUT=settings.conf -DOUTPUT=model.bin -P pad_settings.cmake
# Copies a settings file and pads it past the 999,999 bytes below which the daemon takes
# a model file for a truncated download. The reader stops at the "end" line, so the
# padding is never parsed.
set(size 1048576)
file(READ ${INPUT} text)
string(LENGTH "${text}" length)
math(EXPR fill "${size} - ${length} - 1")
string(REPEAT "#" ${fill} padding)
file(WRITE ${OUTPUT} "${text}${padding}\n")
