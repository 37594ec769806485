#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every tracked source, script and extension file names its licence in an SPDX line;
# formats without comments (JSON, Debian's control files) and the fuzz seeds are exempt.
# Usage: licence_lines_test.sh SOURCE_DIR   (skips, status 77, outside a git checkout)
set -euo pipefail
cd "$1"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }
missing=$(git grep -L 'SPDX-License-Identifier' -- . \
  ':!fuzz/corpus/' ':!COPYING' ':!*.json' ':!*.json.in' ':!debian/changelog' \
  ':!debian/control' ':!debian/copyright' ':!debian/source/format' || true)
if [ -n "$missing" ]; then
  echo "These files lack an SPDX-License-Identifier line:"
  echo "$missing"
  exit 1
fi
