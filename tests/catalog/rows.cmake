# Row export writer, edit targets and generated row statements.
tellmora_test(test_rows SOURCES tst_rows.cpp TypedResult.h LIBS tellmora_catalog_rows PkgConfig::LIBPQ)
tellmora_test(test_rows_live SOURCES tst_rows_live.cpp TypedResult.h LIBS tellmora_catalog_rows PkgConfig::LIBPQ
  FIXTURES pg)
