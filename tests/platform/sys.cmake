# Host facts, files, paths and signals.
lv_test(platform_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sys_test.cpp
  LIBS lv_platform)

# Signatures: the same fixed key and signature on every platform.
lv_test(platform_signing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signing_test.cpp LIBS lv_platform)
