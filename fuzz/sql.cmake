# Fuzz target over the SQL text services: tokenizer, splitter, psql variables
# and the routine-body tokenizer. Only the sql library is instrumented.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "fuzz_sql needs clang (libFuzzer); configure with CC=clang CXX=clang++")
  return()
endif()
set(tellmora_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_executable(fuzz_sql ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sql.cpp)
target_link_libraries(fuzz_sql PRIVATE tellmora_sql)
target_compile_options(fuzz_sql PRIVATE -fsanitize=fuzzer ${tellmora_fuzz_flags})
target_link_options(fuzz_sql PRIVATE -fsanitize=fuzzer ${tellmora_fuzz_flags})
target_compile_options(tellmora_sql PRIVATE -fsanitize=fuzzer-no-link ${tellmora_fuzz_flags})
tellmora_warnings(fuzz_sql)
