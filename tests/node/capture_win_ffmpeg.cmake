# The Windows backend with a real Windows FFmpeg under Wine:
#   lumenvale-node.exe -list must show the Xvfb screen on the CPU path with
#   its notes, and a short capture with the arguments the backend builds
#   must give an MPEG-TS stream that Debian's ffprobe decodes.
#   cmake -DNODE=<exe> -DTOOL=<exe> -DEMULATOR=wine -DFFMPEG_EXE=<unix path>
#         -DWORK_DIR=<dir> -P capture_win_ffmpeg.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${FFMPEG_EXE}")
  message("SKIPPED: no Windows FFmpeg at ${FFMPEG_EXE} (scripts/deps installs it from npm)")
  return()
endif()
find_program(FFPROBE ffprobe)
find_program(WINEPATH winepath)
if(NOT FFPROBE OR NOT WINEPATH)
  message("SKIPPED: ffprobe and winepath are needed (scripts/deps installs them)")
  return()
endif()
if("$ENV{DISPLAY}" STREQUAL "")
  message("SKIPPED: no X display for Wine (scripts/wine-env starts Xvfb)")
  return()
endif()

function(windows_path out unix_path)
  execute_process(COMMAND "${WINEPATH}" -w "${unix_path}" OUTPUT_VARIABLE p OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR p STREQUAL "")
    message(FATAL_ERROR "winepath could not convert ${unix_path}")
  endif()
  set(${out} "${p}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
windows_path(ffmpeg "${FFMPEG_EXE}")

# The listing: the Xvfb screen, grabbed on the CPU (this FFmpeg predates
# ddagrab), with the notes that say so.
execute_process(COMMAND ${EMULATOR} "${NODE}" -list -ffmpeg "${ffmpeg}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
message("lumenvale-node -list:\n${listing}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "-list ended with ${rc}:\n${err}")
endif()
foreach(expected
    "screen:1  "
    " screen  螢幕 1（主）  "
    "主要 沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式；沒有 ddagrab，改用 CPU 的 gdigrab：實際上限 720p、15 fps、3 Mbps（1080p／30 fps 實測會掉到約 1 張／秒）"
    "沒有指定時會用：視訊 螢幕 1（主）／音訊 （沒有）"
    "⚠ 這台機器不能用 ddagrab（需要 Windows 8 以上、ffmpeg 6.0 以上"
    "⚠ 抓不到系統聲音（電腦正在播的聲音）")
  string(FIND "${listing}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the listing lacks \"${expected}\"")
  endif()
endforeach()
if(NOT listing MATCHES "螢幕 1（主）  [0-9]+x[0-9]+  ")
  message(FATAL_ERROR "the screen has no resolution in the listing")
endif()
if(listing MATCHES "列舉裝置時")
  message(FATAL_ERROR "the DirectShow listing was taken as incomplete")
endif()

# A short capture with the built arguments.
set(ts "${WORK_DIR}/capture.ts")
windows_path(ts_windows "${ts}")
execute_process(COMMAND ${EMULATOR} "${TOOL}" "${ffmpeg}" "${ts_windows}" 3
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 300)
message("capture:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the capture failed (${rc})")
endif()
# This FFmpeg has no Media Foundation encoder and the hardware encoders
# cannot open under Wine: the software encoder must have been chosen.
string(FIND "${out}" "-c:v libx264 " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the capture did not use libx264")
endif()
string(FIND "${err}" "視訊編碼器：libx264" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the encoder choice was not logged")
endif()

execute_process(COMMAND "${FFPROBE}" -v error -count_frames -select_streams v:0
                        -show_entries stream=codec_name,width,height,nb_read_frames -show_entries format=format_name
                        -of default=noprint_wrappers=1 "${ts}"
                OUTPUT_VARIABLE probe ERROR_VARIABLE probe_err RESULT_VARIABLE rc TIMEOUT 60)
message("ffprobe:\n${probe}${probe_err}")
if(NOT rc EQUAL 0 OR NOT probe_err STREQUAL "")
  message(FATAL_ERROR "ffprobe could not read the capture cleanly")
endif()
if(NOT probe MATCHES "codec_name=h264" OR NOT probe MATCHES "format_name=mpegts")
  message(FATAL_ERROR "the capture is not H.264 in MPEG-TS")
endif()
string(REGEX MATCH "width=([0-9]+)" _ "${probe}")
set(width ${CMAKE_MATCH_1})
string(REGEX MATCH "height=([0-9]+)" _ "${probe}")
set(height ${CMAKE_MATCH_1})
string(REGEX MATCH "nb_read_frames=([0-9]+)" _ "${probe}")
set(frames ${CMAKE_MATCH_1})
math(EXPR odd "${width} % 2 + ${height} % 2")
if(width GREATER 1280 OR height GREATER 720 OR NOT odd EQUAL 0 OR width EQUAL 0)
  message(FATAL_ERROR "the CPU path must give an even size within 1280x720, got ${width}x${height}")
endif()
# 3 seconds at the CPU path's 15 fps, with room for a slow start.
if(frames LESS 15)
  message(FATAL_ERROR "only ${frames} frames decoded")
endif()
message("capture decoded: ${frames} frames of ${width}x${height} H.264")
