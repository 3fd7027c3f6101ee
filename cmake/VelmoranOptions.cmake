# Compiler settings shared by every target of the project.

add_library(velmoran_options INTERFACE)
target_compile_options(velmoran_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(VELMORAN_WERROR)
  target_compile_options(velmoran_options INTERFACE -Werror)
endif()
target_compile_definitions(velmoran_options INTERFACE QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII)

# Release builds carry the usual hardening: checked string and memory calls, stack canaries,
# a position-independent program and a read-only relocation table bound at startup. -fPIE, not
# the -fPIC of POSITION_INDEPENDENT_CODE: the libraries are static and go into programs only,
# and -fPIC would keep their functions from being inlined into one another.
target_compile_options(velmoran_options INTERFACE
  $<$<CONFIG:Release>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE>)
target_link_options(velmoran_options INTERFACE
  $<$<CONFIG:Release>:-pie -Wl,-z,relro,-z,now>)

if(VELMORAN_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VELMORAN_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VELMORAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORAN_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(VELMORAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORAN_FUZZ needs clang and its libFuzzer runtime (the fuzz preset)")
  endif()
  # Every library carries the coverage the fuzzer steers by; only the targets link its main.
  list(APPEND _san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
endif()
if(_san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

# velmoran_add_library(NAME SOURCES ... [LIBS ...]): a folder's static library.
function(velmoran_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC velmoran_options ${ARG_LIBS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
