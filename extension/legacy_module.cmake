# SPDX-License-Identifier: GPL-3.0-or-later
# Turns a lib/ module written as an ES module into the legacy form GNOME Shell 43
# and 44 load through imports.*: its imports of sibling modules become lookups in
# the extension's own imports, and its exports plain top-level declarations.
# cmake -DINPUT=lib/x.js -DOUTPUT=out/lib/x.js -P legacy_module.cmake
file(READ "${INPUT}" text)
set(me "imports.misc.extensionUtils.getCurrentExtension().imports.lib")
string(REGEX REPLACE "\nimport \\* as ([A-Za-z_]+) from '\\./([A-Za-z0-9_]+)\\.js';"
       "\nconst \\1 = ${me}.\\2;" text "${text}")
string(REGEX REPLACE "\nimport (\\{[^}\n]*\\}) from '\\./([A-Za-z0-9_]+)\\.js';"
       "\nconst \\1 = ${me}.\\2;" text "${text}")
string(REGEX REPLACE "\nexport function " "\nfunction " text "${text}")
string(REGEX REPLACE "\nexport const " "\nvar " text "${text}")
string(REGEX REPLACE "\nexport class ([A-Za-z_]+)" "\nvar \\1 = class \\1" text "${text}")
string(REGEX MATCH "\n(import|export)[ {]" left "${text}")
if(left)
  message(FATAL_ERROR "${INPUT}: an import or export the legacy form cannot express")
endif()
file(WRITE "${OUTPUT}" "${text}")
