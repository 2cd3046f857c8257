# PNG input and output: the bare harness that bench/png_bench.sh times pixpack and pixunpack -png
# against.
add_executable(png_harness ${CMAKE_CURRENT_SOURCE_DIR}/png_harness.cpp)
target_link_libraries(png_harness PRIVATE JPEG::JPEG PkgConfig::SPNG)
