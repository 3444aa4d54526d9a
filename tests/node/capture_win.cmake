# The Windows capture backend: its pure parts everywhere, its Win32 calls
# in the Windows build (under Wine), and a real Windows FFmpeg under Wine.
set(lv_capture_win_sources windevice_test.cpp winlist_test.cpp winargs_test.cpp capture_win_test.cpp displays_test.cpp)
if(WIN32)
  list(APPEND lv_capture_win_sources capture_win32_test.cpp)
endif()
lv_test(node_capture_win_test SOURCES ${lv_capture_win_sources} LIBS lv_node LABELS tsan)

if(WIN32)
  add_executable(node_capture_win_tool capture_win_tool.cpp)
  target_link_libraries(node_capture_win_tool PRIVATE lv_node)
  add_test(NAME node_capture_win_ffmpeg
    COMMAND ${CMAKE_COMMAND} -DNODE=$<TARGET_FILE:lumenvale-node> -DTOOL=$<TARGET_FILE:node_capture_win_tool>
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DFFMPEG_EXE=${PROJECT_SOURCE_DIR}/build/npm/node_modules/@ffmpeg-installer/win32-x64/ffmpeg.exe
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/capture-win-ffmpeg
            -P ${CMAKE_CURRENT_SOURCE_DIR}/capture_win_ffmpeg.cmake)
  set_tests_properties(node_capture_win_ffmpeg PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" TIMEOUT 600)

  add_test(NAME node_capture_win_two_screens
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/two_screens.sh $<TARGET_FILE:node_capture_win_test>
            ${PROJECT_BINARY_DIR}/wineprefix-two-screens)
  set_tests_properties(node_capture_win_two_screens PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" TIMEOUT 300)
endif()
