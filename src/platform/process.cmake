# Child processes: shared quoting and combined output, one implementation
# per platform.
target_sources(lv_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
lv_platform_sources(lv_platform ${CMAKE_CURRENT_LIST_DIR}/process)
