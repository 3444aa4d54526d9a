target_sources(lv_platform PRIVATE path.cpp)
