# Makes Debian's headers of one library visible to the mingw build without
# exposing the rest of the host's /usr/include.
function(soporte_host_headers name)
  set(dir "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${dir}/${name}")
    file(CREATE_LINK "/usr/include/${name}" "${dir}/${name}" SYMBOLIC)
  endif()
  set(SOPORTE_HOST_HEADERS "${dir}" PARENT_SCOPE)
endfunction()
