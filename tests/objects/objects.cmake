# The SVG paint device and the diagram view with its export, read back by real tools.
tellmora_test(test_svgdevice SOURCES tst_svgdevice.cpp LIBS tellmora_objects)
tellmora_test(test_erdview SOURCES tst_erdview.cpp ../catalog/ErdFixtures.h LIBS tellmora_objects)
target_compile_definitions(test_erdview PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
target_include_directories(test_erdview PRIVATE ${PROJECT_SOURCE_DIR}/tests/catalog)
