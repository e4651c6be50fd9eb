tellmora_test(test_resultmodel SOURCES tst_resultmodel.cpp LIBS tellmora_results PkgConfig::LIBPQ)
