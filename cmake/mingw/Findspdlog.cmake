# spdlog, header-only on the external fmt, from Debian's headers.
include("${CMAKE_CURRENT_LIST_DIR}/headers.cmake")
if(NOT TARGET spdlog::spdlog)
  find_package(fmt REQUIRED)
  soporte_host_headers(spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${SOPORTE_HOST_HEADERS}"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL=1"
    INTERFACE_LINK_LIBRARIES fmt::fmt)
endif()
set(spdlog_FOUND TRUE)
