# Scripts loaded off the GUI thread, against the same scripts set at once.
tellmora_test(test_scriptloading SOURCES tst_scriptloading.cpp LIBS tellmora_results)
