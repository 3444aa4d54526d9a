# The source pipeline with the Windows capture backend and a real Windows
# FFmpeg under Wine: the Xvfb screen grabbed, encoded and pushed into the
# test's own ingest stand-in on loopback.
#   cmake -DTEST=<exe> -DEMULATOR=wine -DFFMPEG_EXE=<unix path> -P source_win_ffmpeg.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${FFMPEG_EXE}")
  message("SKIPPED: no Windows FFmpeg at ${FFMPEG_EXE} (scripts/deps installs it from npm)")
  return()
endif()
find_program(WINEPATH winepath)
if(NOT WINEPATH)
  message("SKIPPED: winepath is needed (scripts/deps installs it)")
  return()
endif()
if("$ENV{DISPLAY}" STREQUAL "")
  message("SKIPPED: no X display for Wine (scripts/wine-env starts Xvfb)")
  return()
endif()

execute_process(COMMAND "${WINEPATH}" -w "${FFMPEG_EXE}" OUTPUT_VARIABLE ffmpeg OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR ffmpeg STREQUAL "")
  message(FATAL_ERROR "winepath could not convert ${FFMPEG_EXE}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LV_WIN_FFMPEG=${ffmpeg}"
                        ${EMULATOR} "${TEST}" --gtest_filter=SourceWindowsTest.*
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 500)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the Windows source test failed (${rc})")
endif()
if(NOT out MATCHES "\\[  PASSED  \\] 1 test")
  message(FATAL_ERROR "the Windows source test did not run")
endif()
