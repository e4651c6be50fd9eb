# The SVG paint device and the diagram view with its export, read back by real tools.
tellmora_test(test_svgdevice SOURCES tst_svgdevice.cpp LIBS tellmora_objects)
tellmora_test(test_erdview SOURCES tst_erdview.cpp ../catalog/ErdFixtures.h LIBS tellmora_objects)
target_compile_definitions(test_erdview PRIVATE TELLMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
target_include_directories(test_erdview PRIVATE ${PROJECT_SOURCE_DIR}/tests/catalog)

# Not a test: scripts/screenshot-objects builds and runs it under Xvfb with a server.
add_executable(objects_screenshot EXCLUDE_FROM_ALL objects_screenshot.cpp)
target_link_libraries(objects_screenshot PRIVATE tellmora_objects tellmora_test_support Qt6::Test PkgConfig::LIBPQ)
tellmora_warnings(objects_screenshot)
tellmora_test(test_objectpage SOURCES tst_objectpage.cpp LIBS tellmora_objects FIXTURES pg)
target_include_directories(test_objectpage PRIVATE ${PROJECT_SOURCE_DIR}/tests/browser)
