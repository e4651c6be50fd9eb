# The SVG paint device and the diagram view with its export, read back by real tools.
tellmora_test(test_svgdevice SOURCES tst_svgdevice.cpp LIBS tellmora_objects)
