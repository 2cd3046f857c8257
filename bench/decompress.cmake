add_executable(decompress_harness ${CMAKE_CURRENT_SOURCE_DIR}/decompress_harness.cpp)
target_link_libraries(decompress_harness PRIVATE JPEG::JPEG)
