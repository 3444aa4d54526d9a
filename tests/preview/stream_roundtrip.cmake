# The lumenvale-stream tool end to end on real FFmpeg output:
#   ffmpeg (pipeline's TS) | ts2fvea | fvea2mp4 | ffmpeg decode / ffprobe
# Run by ctest in both builds: natively, and for Windows with the .exe
# under Wine (EMULATOR) while FFmpeg stays native.
#   cmake -DTOOL=<lumenvale-stream> [-DEMULATOR=wine] -DWORK_DIR=<dir> -P stream_roundtrip.cmake
cmake_minimum_required(VERSION 3.25)

find_program(FFMPEG ffmpeg)
find_program(FFPROBE ffprobe)
if(NOT FFMPEG OR NOT FFPROBE)
  message("SKIPPED: ffmpeg and ffprobe are needed (scripts/deps installs them)")
  return()
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ts "${WORK_DIR}/input.ts")
set(fvea "${WORK_DIR}/stream.fvea")
set(mp4 "${WORK_DIR}/output.mp4")

function(run what)
  cmake_parse_arguments(R "" "INPUT;OUTPUT" "COMMAND" ${ARGN})
  set(io)
  if(R_INPUT)
    list(APPEND io INPUT_FILE "${R_INPUT}")
  endif()
  if(R_OUTPUT)
    list(APPEND io OUTPUT_FILE "${R_OUTPUT}")
  else()
    list(APPEND io OUTPUT_VARIABLE out)
  endif()
  execute_process(COMMAND ${R_COMMAND} ${io} ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run("ffmpeg" COMMAND "${FFMPEG}" -hide_banner -loglevel error
  -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3
  -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 30 -pix_fmt yuv420p
  -c:a aac -b:a 128k -ar 48000 -ac 2
  -f mpegts -omit_video_pes_length 0 -muxdelay 0 -muxpreload 0 -flush_packets 1 -y "${ts}")
run("ts2fvea" COMMAND ${EMULATOR} "${TOOL}" ts2fvea -width 320 -height 240 -fps 30 INPUT "${ts}" OUTPUT "${fvea}")
run("fvea2mp4" COMMAND ${EMULATOR} "${TOOL}" fvea2mp4 INPUT "${fvea}" OUTPUT "${mp4}")
run("fvea-dump" COMMAND ${EMULATOR} "${TOOL}" fvea-dump INPUT "${fvea}")
if(NOT out MATCHES "^# FVEA v4 codec 1 320x240 30 fps\n0x01 video-config")
  message(FATAL_ERROR "fvea-dump does not start with the header and the video configuration:\n${out}")
endif()

# FFmpeg reads the MP4 from a pipe and decodes it without a single warning.
run("ffmpeg decode" COMMAND "${FFMPEG}" -hide_banner -v warning -f mp4 -i pipe:0 -f null - INPUT "${mp4}")
if(NOT err STREQUAL "")
  message(FATAL_ERROR "decoding the MP4 printed warnings:\n${err}")
endif()

# Lists "kind,pts" lines of the given ffprobe output into <prefix>_video
# and <prefix>_audio.
function(split_kinds text prefix)
  string(REGEX MATCHALL "(video|audio),-?[0-9]+" entries "${text}")
  set(video)
  set(audio)
  foreach(entry IN LISTS entries)
    string(REPLACE "," ";" pair "${entry}")
    list(GET pair 0 kind)
    list(GET pair 1 pts)
    list(APPEND ${kind} ${pts})
  endforeach()
  set(${prefix}_video "${video}" PARENT_SCOPE)
  set(${prefix}_audio "${audio}" PARENT_SCOPE)
endfunction()

run("ffprobe TS" COMMAND "${FFPROBE}" -v error -show_entries packet=codec_type,pts -of csv=p=0 "${ts}")
split_kinds("${out}" ts)
run("ffprobe MP4" COMMAND "${FFPROBE}" -v error -show_entries frame=media_type,pts -of csv=p=0 -f mp4 -i pipe:0
  INPUT "${mp4}")
split_kinds("${out}" mp4)

list(LENGTH ts_video ts_video_count)
list(LENGTH ts_audio ts_audio_count)
list(LENGTH mp4_video mp4_video_count)
list(LENGTH mp4_audio mp4_audio_count)
if(ts_video_count LESS 80 OR NOT mp4_video_count EQUAL ts_video_count OR NOT mp4_audio_count EQUAL ts_audio_count)
  message(FATAL_ERROR "frames lost: TS ${ts_video_count} video and ${ts_audio_count} audio, "
    "MP4 decoded ${mp4_video_count} video and ${mp4_audio_count} audio")
endif()

# Video keeps its times (microseconds, counted from its first frame);
# audio is one gapless run of 1024-sample frames at 48 kHz.
list(GET ts_video 0 first)
list(GET mp4_video 0 mp4_first)
math(EXPR first_us "${first} * 100 / 9")
math(EXPR last "${ts_video_count} - 1")
foreach(i RANGE ${last})
  list(GET ts_video ${i} t)
  list(GET mp4_video ${i} m)
  math(EXPR want "${t} * 100 / 9 - ${first_us}")
  math(EXPR got "${m} - ${mp4_first}")
  if(NOT got EQUAL want)
    message(FATAL_ERROR "video frame ${i}: MP4 time ${got} µs after the first, expected ${want} µs")
  endif()
endforeach()
list(GET mp4_audio 0 mp4_first)
math(EXPR last "${mp4_audio_count} - 1")
foreach(i RANGE ${last})
  list(GET mp4_audio ${i} m)
  math(EXPR want "${i} * 21333")
  math(EXPR got "${m} - ${mp4_first}")
  if(NOT got EQUAL want)
    message(FATAL_ERROR "audio frame ${i}: MP4 time ${got} µs after the first, expected ${want} µs")
  endif()
endforeach()
message("round trip: ${mp4_video_count} video and ${mp4_audio_count} audio frames decoded, times as expected")
