# Boost's header-only libraries (Asio, Beast) from Debian's headers, for
# Windows 10 and later.
include("${CMAKE_CURRENT_LIST_DIR}/headers.cmake")
if(NOT TARGET Boost::headers)
  soporte_host_headers(boost)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${SOPORTE_HOST_HEADERS}"
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
file(STRINGS /usr/include/boost/version.hpp _version REGEX "#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)" "\\1" _version "${_version}")
math(EXPR _major "${_version} / 100000")
math(EXPR _minor "${_version} / 100 % 1000")
set(Boost_VERSION "${_major}.${_minor}")
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Boost REQUIRED_VARS Boost_VERSION VERSION_VAR Boost_VERSION)
