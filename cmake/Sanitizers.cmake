set(SOPORTE_SANITIZE "" CACHE STRING "sanitizers: address,undefined | thread | empty")
if(SOPORTE_SANITIZE)
  add_compile_options(-fsanitize=${SOPORTE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SOPORTE_SANITIZE})
  if(SOPORTE_SANITIZE MATCHES "thread")
    # Asio's fenced blocks use atomic_thread_fence, which the sanitizer does
    # not model; GCC warns about every one of them.
    add_compile_options(-Wno-tsan)
  endif()
endif()
