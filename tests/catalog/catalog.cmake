# Catalog vocabulary, snapshot, folder and monitoring queries.
tellmora_test(test_catalog_values SOURCES tst_catalog_values.cpp FakeResult.h
  LIBS tellmora_catalog PkgConfig::LIBPQ)
tellmora_test(test_catalog_live SOURCES tst_catalog_live.cpp
  LIBS tellmora_catalog PkgConfig::LIBPQ FIXTURES pg)
# Catalog texts against the server: rewritten queries give their plain form's rows; declared keys only.
tellmora_test(test_catalog_texts_live SOURCES tst_catalog_texts_live.cpp
  LIBS tellmora_catalog tellmora_details tellmora_diagram PkgConfig::LIBPQ FIXTURES pg)
