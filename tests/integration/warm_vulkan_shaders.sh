#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Fills Mesa's shader cache for the worker's Vulkan back end on lavapipe: a worker started
# with "gpu" compiles its shaders in its warm-up, before its ready line, and with its input
# closed it ends right after that line. Without lavapipe there is nothing to fill.
# usage: warm_vulkan_shaders.sh WORKER MAKE_GGML_MODEL CACHE_DIR [PARAKEET_WORKER]
set -eu
worker=$1 generator=$2 cache=$3 parakeet=${4:-}
manifest=$(ls /usr/share/vulkan/icd.d/lvp_icd.*.json 2>/dev/null | head -n1 || true)
if [ -z "$manifest" ]; then
  echo "lavapipe is not installed: no shader cache to fill"
  exit 0
fi
mkdir -p "$cache"
model=$(mktemp)
trap 'rm -f "$model"' EXIT
warm() {  # warm WORKER KIND
  python3 "$generator" --kind "$2" --out "$model"
  start=$(date +%s)
  line=$(VK_ICD_FILENAMES=$manifest GGML_VK_VISIBLE_DEVICES=0 MESA_SHADER_CACHE_DIR=$cache \
    "$1" "$model" en 2 gpu 5 </dev/null)
  echo "$2: $line"
  echo "$2: ready after $(($(date +%s) - start)) s"
  case $line in
    *'"backend":"gpu"'*'"status":"ready"'*) ;;
    *) echo "the $2 worker did not start on lavapipe" >&2; exit 1 ;;
  esac
}
warm "$worker" whisper
if [ -n "$parakeet" ]; then warm "$parakeet" parakeet; fi
