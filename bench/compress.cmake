add_executable(compress_harness ${CMAKE_CURRENT_SOURCE_DIR}/compress_harness.cpp)
target_link_libraries(compress_harness PRIVATE JPEG::JPEG)
