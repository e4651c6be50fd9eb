tellmora_test(test_exportdialog SOURCES tst_exportdialog.cpp ../catalog/TypedResult.h LIBS tellmora_results
  PkgConfig::LIBPQ)
tellmora_test(test_resultview SOURCES tst_resultview.cpp ../catalog/TypedResult.h LIBS tellmora_results
  PkgConfig::LIBPQ FIXTURES pg)
tellmora_test(test_resultpanel SOURCES tst_resultpanel.cpp LIBS tellmora_results FIXTURES pg)
# A server of its own without the preloaded statistics library, started by the same script.
target_compile_definitions(test_resultpanel PRIVATE TELLMORA_PG_SERVER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/harness/pg-server")

# Not a test: scripts/screenshot-results builds and runs it under Xvfb.
add_executable(results_screenshot EXCLUDE_FROM_ALL results_screenshot.cpp ../catalog/TypedResult.h)
target_link_libraries(results_screenshot PRIVATE tellmora_results Qt6::Test PkgConfig::LIBPQ)
target_compile_definitions(results_screenshot PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
tellmora_warnings(results_screenshot)
tellmora_test(test_celldelegate SOURCES tst_celldelegate.cpp ../catalog/TypedResult.h LIBS tellmora_results
  PkgConfig::LIBPQ)
tellmora_test_with_few_fonts(test_celldelegate)
