# System errors, sockets and network interfaces.
target_sources(lv_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/syserror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netif.cpp
)
lv_platform_sources(lv_platform
  ${CMAKE_CURRENT_LIST_DIR}/syserror
  ${CMAKE_CURRENT_LIST_DIR}/net
  ${CMAKE_CURRENT_LIST_DIR}/netif
)
if(WIN32)
  target_link_libraries(lv_platform PUBLIC ws2_32 iphlpapi)
endif()
