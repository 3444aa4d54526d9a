# Project-wide compile settings, third-party include folders and helpers.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports std::string inserts as overlapping copies at -O2.
  add_compile_options(-Wno-restrict)
endif()
# Every target made from here on; third-party targets opt out.
set(CMAKE_COMPILE_WARNING_AS_ERROR ${LV_WERROR})

if(LV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LV_FUZZ)
  # Everything is instrumented for coverage; fuzz/ links the fuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(WIN32)
  # Unicode Win32 API everywhere; Windows 10 as the oldest target.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # Everything static, so that an .exe runs with nothing beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Header-only libraries from the distribution. For the Windows build only
# their own folders are made visible, never the whole host /usr/include.
set(LV_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${LV_THIRD_PARTY_INCLUDE})
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json is missing: run scripts/deps")
endif()
file(COPY /usr/include/nlohmann DESTINATION ${LV_THIRD_PARTY_INCLUDE})
add_library(lv_third_party INTERFACE)
target_include_directories(lv_third_party SYSTEM INTERFACE ${LV_THIRD_PARTY_INCLUDE})

# lv_platform_sources(<target> <stem>...): adds <stem>_win32.cpp or
# <stem>_posix.cpp for the platform being built.
function(lv_platform_sources target)
  foreach(stem IN LISTS ARGN)
    if(WIN32)
      target_sources(${target} PRIVATE ${stem}_win32.cpp)
    else()
      target_sources(${target} PRIVATE ${stem}_posix.cpp)
    endif()
  endforeach()
endfunction()
