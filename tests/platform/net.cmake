lv_test(platform_syserror_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syserror_test.cpp
  LIBS lv_platform)
lv_test(platform_net_address_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_address_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netif_test.cpp
  LIBS lv_platform)
# Sockets, and the handle sharing under them, closed from other threads:
# also run under ThreadSanitizer.
lv_test(platform_net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred_close_test.cpp
  LIBS lv_platform
  LABELS tsan)
