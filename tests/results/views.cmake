tellmora_test(test_exportdialog SOURCES tst_exportdialog.cpp LIBS tellmora_results)
tellmora_test(test_resultview SOURCES tst_resultview.cpp ../catalog/TypedResult.h LIBS tellmora_results
  PkgConfig::LIBPQ FIXTURES pg)
tellmora_test(test_resultpanel SOURCES tst_resultpanel.cpp LIBS tellmora_results FIXTURES pg)
