# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   velmarin_module(Name DEPS A B ...)   library from Sources/Name/*.cpp, headers under
#                                         Sources/Name/include (included as <Name/X.hpp>)
#   velmarin_tests(Name DEPS ... [LABELS ...])
#                                         one GoogleTest binary from Tests/NameTests/*.cpp,
#                                         registered with CTest; LABELS go on every test (the
#                                         label no-asan keeps a binary out of the sanitizer run)

function(velmarin_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT _srcs)
    # A module that so far only publishes headers.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# Trained test models and other large shared files live next to the checkout; a worktree
# elsewhere points at them with -DVELMARIN_SHARED_DIR=...
set(VELMARIN_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "Folder holding models/ for the trained-model tests")

function(velmarin_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  set(_target ${name}Tests)
  add_executable(${_target} ${_srcs})
  target_link_libraries(${_target} PRIVATE ${name} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/Tests/Common)
  target_compile_definitions(${_target} PRIVATE
    VELMARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMARIN_APP_RESOURCES_DIR="${PROJECT_BINARY_DIR}/Sources/CorvelApp/resources"
    VELMARIN_SHARED_DIR="${VELMARIN_SHARED_DIR}")
  include(GoogleTest)
  set(_props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${_target} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
