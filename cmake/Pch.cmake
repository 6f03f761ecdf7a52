# Precompiled headers. Nearly every file reaches nlohmann/json and fmt through
# base's headers, and every test file GoogleTest: parsing those is most of a
# small file's compile time (about 3 of its 4 seconds). They are compiled
# once per build, into one header for the code and one for the tests, and
# every target reuses them.
#
# GCC only (the Linux and mingw-w64 builds): a header is reused only by
# files compiled with the same options, and GCC checks that itself
# (-Winvalid-pch, an error with SOPORTE_WERROR), so a target whose options
# differ shows at once. wsock builds with options of its own and is left out.
option(SOPORTE_PCH "precompile the headers most files include (GCC)" ON)
set(SOPORTE_PCH_EXCLUDE wsock CACHE STRING "targets built without the precompiled headers")

function(_soporte_all_targets dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _soporte_all_targets("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Call once, after every module has been added.
function(soporte_precompile_headers)
  if(NOT SOPORTE_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(headers
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <thread> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
  set(source "${CMAKE_BINARY_DIR}/soporte_pch.cc")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The precompiled headers' own translation unit.\n")

  set(libraries fmt::fmt nlohmann_json::nlohmann_json)
  add_library(soporte_pch OBJECT "${source}")
  # Some targets compile with -pthread (GLib's flags), which defines a macro
  # the C library tests: all of them do, so that one header fits all.
  target_compile_options(soporte_pch PRIVATE -pthread)
  target_link_libraries(soporte_pch PRIVATE ${libraries})
  target_precompile_headers(soporte_pch PRIVATE ${headers})
  if(SOPORTE_TESTS)
    add_library(soporte_test_pch OBJECT "${source}")
    target_compile_options(soporte_test_pch PRIVATE -pthread)
    list(APPEND libraries GTest::gtest GTest::gmock)
    target_link_libraries(soporte_test_pch PRIVATE ${libraries})
    target_precompile_headers(soporte_test_pch PRIVATE ${headers} <gtest/gtest.h>)
  endif()

  _soporte_all_targets("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR
       target MATCHES "^soporte_(test_)?pch$" OR target IN_LIST SOPORTE_PCH_EXCLUDE)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    if(NOT sources)
      continue()
    endif()
    # A file with an optimisation level of its own cannot take a header
    # compiled at another (GCC 12 crashes on it rather than refusing it).
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(src IN LISTS sources)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}")
      get_source_file_property(options "${src}" TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
      if(options MATCHES "(^|;)-O")
        set_source_files_properties("${src}" TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    target_compile_options(${target} PRIVATE -pthread)
    # The headers' own settings (fmt's FMT_SHARED, GoogleTest's) for every
    # target, those that do not link the libraries too.
    foreach(lib IN LISTS libraries)
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
    # A target that links GoogleTest is a test: it takes the header with it.
    get_target_property(links ${target} LINK_LIBRARIES)
    if(SOPORTE_TESTS AND links MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM soporte_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM soporte_pch)
    endif()
  endforeach()
endfunction()
