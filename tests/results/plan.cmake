tellmora_test(test_plan SOURCES tst_plan.cpp LIBS tellmora_results)
target_compile_definitions(test_plan PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
