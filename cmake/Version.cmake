# Writes the header with the agent's version and the commit it is built
# from, run at every build (cmd/agent/CMakeLists.txt): a commit made since
# CMake last configured still shows. The file is rewritten only when a value
# changed, so an unchanged build compiles nothing again.
#
#   cmake -DSOURCE=<clone> -DOUT=<header> -DVERSION=x.y.z -DCOMPANY=<name> -P Version.cmake
#
# The commit is git's HEAD, with "-modificado" when tracked files differ from
# it (such a build is not the commit's); a tree exported with git archive has
# it in cmake/commit.txt instead; anything else is "desconocido".
execute_process(COMMAND git -C "${SOURCE}" rev-parse --verify HEAD
                OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
  execute_process(COMMAND git -C "${SOURCE}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT changes STREQUAL "")
    string(APPEND commit "-modificado")
  endif()
else()
  file(READ "${SOURCE}/cmake/commit.txt" commit)
  string(STRIP "${commit}" commit)
  if(NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "desconocido")
  endif()
endif()

string(REPLACE "." ";" parts "${VERSION}")
list(APPEND parts 0 0 0)
list(SUBLIST parts 0 4 parts)
list(JOIN parts "," binary)
# The name goes into C and resource script strings.
string(REPLACE "\\" "\\\\" company "${COMPANY}")
string(REPLACE "\"" "\\\"" company "${company}")

set(text "// Written by cmake/Version.cmake at build time.
#pragma once
#define SOPORTE_VERSION \"${VERSION}\"
#define SOPORTE_VERSION_BINARY ${binary}
#define SOPORTE_COMMIT \"${commit}\"
#define SOPORTE_COMPANY \"${company}\"
#define SOPORTE_PRODUCT \"Soporte remoto ${company}\"
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
