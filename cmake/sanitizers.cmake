if(INKPOT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "INKPOT_FUZZ needs clang (cmake --preset fuzz)")
  endif()
  if(NOT INKPOT_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INKPOT_FUZZ brings its own sanitizers; leave INKPOT_SANITIZE empty")
  endif()
  # Everything is instrumented for coverage and checked by ASan+UBSan; only the fuzz targets
  # link libFuzzer's main (fuzz/CMakeLists.txt). A UB report must stop the run to count.
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(INKPOT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(INKPOT_SANITIZE STREQUAL "thread")
  # g++ warns that TSan cannot see atomic_thread_fence, which Asio uses; clang does not.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT INKPOT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "INKPOT_SANITIZE must be address, thread or empty")
endif()
