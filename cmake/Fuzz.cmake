# libFuzzer targets. With SOPORTE_FUZZ (clang only) every library is built
# with libFuzzer's coverage instrumentation, so the fuzzers see the code they
# drive; each target links libFuzzer's driver. A target's seed corpus is the
# folder fuzz/corpus/<target> beside its source; scripts/fuzz.sh runs them.
if(SOPORTE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(soporte_fuzz name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
