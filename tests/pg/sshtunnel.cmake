# The SSH tunnel against a private sshd.
tellmora_test(test_sshtunnel SOURCES tst_sshtunnel.cpp LIBS tellmora_pg FIXTURES pg)
add_dependencies(test_sshtunnel tellmora)
