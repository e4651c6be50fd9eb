# Object detail queries: parsing on results built by hand, and every kind against the server.
tellmora_test(test_details SOURCES tst_details.cpp FakeResult.h LIBS tellmora_details PkgConfig::LIBPQ)
tellmora_test(test_details_live SOURCES tst_details_live.cpp LIBS tellmora_details PkgConfig::LIBPQ FIXTURES pg)
