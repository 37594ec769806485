# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the benchmark recordings and their manifest in OUT_DIR: a short English sentence
# from flite and a short Mandarin one from espeak-ng, both 16 kHz mono 16-bit. Written to
# a sibling directory and renamed into place, so OUT_DIR is either whole or absent.
# Inputs: OUT_DIR, FLITE, ESPEAK, SOX.
cmake_minimum_required(VERSION 3.25)

set(partial "${OUT_DIR}.partial")
file(REMOVE_RECURSE "${partial}")
file(MAKE_DIRECTORY "${partial}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "Making the benchmark recordings failed: ${command}: ${err}")
  endif()
endfunction()

# flite's voices are what the reference worker's English model hears best, so warm-up and
# tuning compare transcripts of speech it recognises reliably.
run(${FLITE} -voice slt -t "Please call me back tomorrow morning." -o "${partial}/en.raw.wav")
run(${SOX} "${partial}/en.raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "${partial}/en-short.wav")
run(${ESPEAK} -v cmn -w "${partial}/zh.raw.wav" "你好，今天天气很好。")
run(${SOX} "${partial}/zh.raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "${partial}/zh-short.wav")
file(REMOVE "${partial}/en.raw.wav" "${partial}/zh.raw.wav")

file(SHA256 "${partial}/en-short.wav" en_sha)
file(SHA256 "${partial}/zh-short.wav" zh_sha)
file(WRITE "${partial}/manifest.json"
  "{\n"
  "  \"samples\": [\n"
  "    {\"file\": \"en-short.wav\", \"sha256\": \"${en_sha}\", \"text\": \"Please call me back tomorrow morning.\"},\n"
  "    {\"file\": \"zh-short.wav\", \"sha256\": \"${zh_sha}\", \"text\": \"你好，今天天气很好。\"}\n"
  "  ],\n"
  "  \"version\": 1\n"
  "}\n")

file(REMOVE_RECURSE "${OUT_DIR}")
file(RENAME "${partial}" "${OUT_DIR}")
