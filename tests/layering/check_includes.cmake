# The layering rule, checked: every project include in src/ names a room its file may use.
#   cmake -DSOURCE_DIR=<src> -P check_includes.cmake
# Rooms and what each may include besides itself (a prefix of the included path; "engine/X.hpp"
# with no folder is one of the engine's shared units):
#   the engine's shared units, engine/platform    nothing else of the engine
#   engine/metrics                                the shared units
#   engine/decode, engine/files                   the shared units and engine/platform
#   engine/run                                    every engine room
#   cli                                           the engine
#   app/common                                    the engine
#   app/preview                                   app/common and the engine
#   app/results                                   app/preview, app/common and the engine
#   app/window                                    app/results, app/preview, app/common and the engine
#   app (main.cpp)                                every app room and the engine
set(shared "engine/[a-z_]+\\.hpp$")
set(engine_all "engine/")
set(rule_engine "${shared}")
set(rule_engine_platform "engine/platform/")
set(rule_engine_metrics "${shared}")
set(rule_engine_decode "${shared}|engine/platform/")
set(rule_engine_files "${shared}|engine/platform/")
set(rule_engine_run "${engine_all}")
set(rule_cli "${engine_all}|cli/")
set(rule_app_common "${engine_all}|app/common/")
set(rule_app_preview "${engine_all}|app/(common|preview)/")
set(rule_app_results "${engine_all}|app/(common|preview|results)/")
set(rule_app_window "${engine_all}|app/(common|preview|results|window)/")
set(rule_app "${engine_all}|app/")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(broken "")
foreach(source IN LISTS sources)
  get_filename_component(room "${source}" DIRECTORY)
  string(REPLACE "/" "_" room_key "${room}")
  if(NOT DEFINED rule_${room_key})
    string(APPEND broken "\n  ${source}: its folder ${room} is no room of the layering rule")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "^(${rule_${room_key}})" AND NOT included MATCHES "^${room}/[^/]+$")
      string(APPEND broken "\n  ${source} includes ${included}")
    endif()
  endforeach()
endforeach()
if(broken)
  message(FATAL_ERROR "Includes that break the layering rule:${broken}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files checked: every include runs down the layers")
