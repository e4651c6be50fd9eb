# Catalog vocabulary, snapshot, folder and monitoring queries.
tellmora_test(test_catalog_values SOURCES tst_catalog_values.cpp FakeResult.h
  LIBS tellmora_catalog PkgConfig::LIBPQ)
tellmora_test(test_catalog_live SOURCES tst_catalog_live.cpp
  LIBS tellmora_catalog PkgConfig::LIBPQ FIXTURES pg)
