# The process tests run a helper program that behaves as each test tells
# it; it is built next to the test program, where the test looks for it.
add_executable(lv_child_helper ${CMAKE_CURRENT_LIST_DIR}/child_helper.cpp)
target_link_libraries(lv_child_helper PRIVATE lv_platform)
if(WIN32)
  # wmain, so the helper sees its arguments as the C run-time split them.
  target_link_options(lv_child_helper PRIVATE -municode)
endif()

lv_test(platform_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS lv_platform
  LABELS tsan)
add_dependencies(platform_process_test lv_child_helper)
