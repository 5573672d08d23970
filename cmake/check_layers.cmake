# Fails when a folder includes a folder that is not below it. Each line: a folder, then the
# folders it may include (besides itself). A folder with code that is not listed fails too.
# Run as: cmake -DSOURCE=<source dir> -P check_layers.cmake
cmake_minimum_required(VERSION 3.22)
set(KV_LAYERS
  "link:"
  "device:link"
  "formlib:"
  "commands:link device formlib"
  "calibration:commands device link formlib"
  "config:commands device link formlib"
  "monitor:link formlib"
  "console:calibration config commands device link formlib"
  "instruments:"
  "station:instruments commands device link formlib"
  "production:formlib"
  "app:console calibration config commands monitor station production instruments device link formlib"
  "sim:instruments link device"
  "tests:*"
)

set(known "")
set(failures "")
foreach(entry IN LISTS KV_LAYERS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(LENGTH parts n)
  set(allowed "")
  if(n GREATER 1)
    list(GET parts 1 below)
    string(REPLACE " " ";" allowed "${below}")
  endif()
  list(APPEND known ${folder})
  file(GLOB_RECURSE files "${SOURCE}/${folder}/*.h" "${SOURCE}/${folder}/*.cpp")
  if(allowed STREQUAL "*")
    continue()
  endif()
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[A-Za-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([A-Za-z0-9_]+)/.*" "\\1" used "${line}")
      if(NOT used STREQUAL folder AND NOT used IN_LIST allowed)
        file(RELATIVE_PATH rel "${SOURCE}" "${f}")
        list(APPEND failures "${rel} includes ${used}/, which is not below ${folder}/")
      endif()
    endforeach()
  endforeach()
endforeach()

# Every top-level folder with sources has its place in the table.
file(GLOB entries RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(e IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE}/${e}" AND NOT e MATCHES "^(build.*|\\..*)$" AND NOT e IN_LIST known)
    file(GLOB_RECURSE code "${SOURCE}/${e}/*.cpp" "${SOURCE}/${e}/*.h")
    if(code)
      list(APPEND failures "${e}/ holds code but has no layer in cmake/check_layers.cmake")
    endif()
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Layers broken:\n  ${text}")
endif()
