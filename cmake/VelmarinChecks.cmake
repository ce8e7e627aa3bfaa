# Sanitizer builds and libFuzzer targets. Use a build folder of their own (scripts/
# check-sanitizers.sh uses build-asan), since every object is compiled differently.
#
#   -DVELMARIN_ASAN=ON   AddressSanitizer + UndefinedBehaviorSanitizer, any undefined behaviour fatal
#   -DVELMARIN_TSAN=ON   ThreadSanitizer
#   -DVELMARIN_FUZZ=ON   libFuzzer targets (clang only; on by default with clang)
#
#   velmarin_fuzz(Target ENTRY file.cpp MODULES A B ... [CORPUS folder])
#       a libFuzzer program from ENTRY plus its own instrumented copy of the sources of the
#       listed modules, linked against what those modules link; the rest of the build stays
#       uninstrumented. The seed corpus defaults to fuzz/corpus beside the entry; the test
#       binary of that folder also replays it through the same entry in every build.

option(VELMARIN_ASAN "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMARIN_TSAN "Build with ThreadSanitizer" OFF)
if(VELMARIN_ASAN AND VELMARIN_TSAN)
  message(FATAL_ERROR "VELMARIN_ASAN and VELMARIN_TSAN cannot be combined")
endif()
if(VELMARIN_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMARIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_velmarin_fuzz_default ON)
else()
  set(_velmarin_fuzz_default OFF)
endif()
option(VELMARIN_FUZZ "Build the libFuzzer targets (needs clang)" ${_velmarin_fuzz_default})
if(VELMARIN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELMARIN_FUZZ needs clang (libFuzzer)")
endif()

# One line per fuzz target, "<program> <seed corpus folder>", for scripts/check-sanitizers.sh.
set(VELMARIN_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${VELMARIN_FUZZ_MANIFEST} "")

function(velmarin_fuzz target)
  if(NOT VELMARIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "ENTRY;CORPUS" "MODULES" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
  endif()
  set(_sources ${F_ENTRY})
  set(_includes "")
  set(_links "")
  foreach(mod IN LISTS F_MODULES)
    get_target_property(_srcs ${mod} SOURCES)
    get_target_property(_dir ${mod} SOURCE_DIR)
    get_target_property(_libs ${mod} LINK_LIBRARIES)
    list(APPEND _sources ${_srcs})
    list(APPEND _includes ${_dir}/include ${_dir}/src)
    if(_libs)
      list(APPEND _links ${_libs})
    endif()
  endforeach()
  list(REMOVE_ITEM _links ${F_MODULES})
  list(REMOVE_DUPLICATES _links)
  add_executable(${target} ${_sources})
  target_include_directories(${target} PRIVATE ${_includes})
  target_link_libraries(${target} PRIVATE ${_links})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address)
  file(APPEND ${VELMARIN_FUZZ_MANIFEST} "${CMAKE_CURRENT_BINARY_DIR}/${target} ${F_CORPUS}\n")
endfunction()
