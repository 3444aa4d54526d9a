# Signatures: OpenSSL's libcrypto natively (Debian's libssl-dev), CNG on
# Windows (bcrypt, linked by sys.cmake for the random source as well).
target_sources(lv_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/signing.cpp)
lv_platform_sources(lv_platform ${CMAKE_CURRENT_LIST_DIR}/signing)
if(WIN32)
  target_link_libraries(lv_platform PUBLIC bcrypt)
else()
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  target_link_libraries(lv_platform PUBLIC OpenSSL::Crypto)
endif()
