# A short run of each fuzz target over its corpus, as a test of the plain
# suite. ./test builds the targets with clang (fuzz/run --build-only) first.
if(QV_SANITIZE STREQUAL "")
  find_program(QV_CLANGXX clang++)
  if(QV_CLANGXX)
    foreach(target text_protocol serial_lines hart modbus http_request host_origin live_channel)
      add_test(NAME fuzz_${target} COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run --no-build --runs 4000 ${target})
    endforeach()
  endif()
endif()
