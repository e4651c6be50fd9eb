# The askpass server's answers to the built program in its askpass mode.
tellmora_test(test_askpassserver SOURCES tst_askpassserver.cpp LIBS tellmora_pg)
add_dependencies(test_askpassserver tellmora)
