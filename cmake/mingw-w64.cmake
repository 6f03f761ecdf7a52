# Cross-compiling the Windows code with mingw-w64 (Debian's
# g++-mingw-w64-x86-64-posix), so that it is proven to build for Windows and
# its platform tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries and GoogleTest come from Debian's sources and
# headers through the find modules beside this file, never from the host's
# compiled libraries.
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/mingw")

# Archive members without times or owners (Debian's binutils do so by
# default; others may not), for archives that are the same at every build.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

# One self-contained .exe per test: no mingw runtime DLLs to ship to Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, at test time (not at build time).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The agent's libraries, built for Windows by scripts/windows-deps.sh into a
# prefix outside the clone. Their static links need pkg-config's --static
# view, and OpenSSL's static libraries.
if(NOT SOPORTE_WINDEPS)
  if(DEFINED ENV{SOPORTE_WINDEPS})
    set(SOPORTE_WINDEPS "$ENV{SOPORTE_WINDEPS}")
  else()
    set(SOPORTE_WINDEPS /var/cache/soporte/mingw)
  endif()
endif()
file(REAL_PATH "${SOPORTE_WINDEPS}" SOPORTE_WINDEPS)
list(APPEND CMAKE_FIND_ROOT_PATH "${SOPORTE_WINDEPS}")
set(ENV{PKG_CONFIG_LIBDIR} "${SOPORTE_WINDEPS}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_ROOT_DIR "${SOPORTE_WINDEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
