lv_test(platform_syserror_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syserror_test.cpp
  LIBS lv_platform)
