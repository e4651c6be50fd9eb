# Fuzz target over the language library: token scan, parse-tree facts and
# semantic analysis. Only our own libraries are instrumented.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_language needs clang (libFuzzer); configure with CC=clang CXX=clang++")
  return()
endif()
set(tellmora_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_executable(fuzz_language ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_language.cpp)
target_link_libraries(fuzz_language PRIVATE tellmora_language)
target_compile_options(fuzz_language PRIVATE -fsanitize=fuzzer ${tellmora_fuzz_flags})
target_link_options(fuzz_language PRIVATE -fsanitize=fuzzer ${tellmora_fuzz_flags})
target_compile_options(tellmora_language PRIVATE -fsanitize=fuzzer-no-link ${tellmora_fuzz_flags})
target_compile_options(tellmora_names PRIVATE -fsanitize=fuzzer-no-link ${tellmora_fuzz_flags})
tellmora_warnings(fuzz_language)
