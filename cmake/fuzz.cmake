# zelkora_fuzz_test(<name> SOURCES <file>... [INCLUDES <dir>...] [LIBS <library>...] CORPUS <dir> MAX_LEN <n>)
# A libFuzzer target built with clang apart from the g++ build (libFuzzer needs clang), from the
# same sources, and a ctest <name> that runs it on its committed seeds; new inputs go to a work
# folder in the build tree. Nothing happens without clang.
find_program(CLANGXX_FOR_FUZZ NAMES clang++-14 clang++)

function(zelkora_fuzz_test name)
  cmake_parse_arguments(PARSE_ARGV 1 fz "" "CORPUS;MAX_LEN" "SOURCES;INCLUDES;DEPENDS;LIBS")
  if(NOT CLANGXX_FOR_FUZZ)
    return()
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(includes)
  foreach(dir IN LISTS fz_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CLANGXX_FOR_FUZZ} -std=c++20 -g -O1 -fno-exceptions -fno-rtti
      -fsanitize=fuzzer,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
      ${includes} ${fz_SOURCES} -o ${bin} ${fz_LIBS}
    DEPENDS ${fz_SOURCES} ${fz_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang")
  add_custom_target(${name}_build ALL DEPENDS ${bin})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  add_test(NAME ${name}
    COMMAND ${bin} -runs=50000 -seed=1 -max_len=${fz_MAX_LEN} ${CMAKE_CURRENT_BINARY_DIR}/${name}_work ${fz_CORPUS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
