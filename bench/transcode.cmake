# The pixturn benchmark's bare-codec harness (bench/pixturn_bench.sh times pixturn against it).
add_executable(transcode_harness ${CMAKE_CURRENT_SOURCE_DIR}/transcode_harness.cpp)
target_link_libraries(transcode_harness PRIVATE JPEG::JPEG)
