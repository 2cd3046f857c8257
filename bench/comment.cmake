# Comment tools: a generator of a large genuine JPEG for bench/comment_bench.sh, which times
# notewrite against cat copying the same file and noteread on inputs of different sizes.
add_executable(comment_bigjpeg ${CMAKE_CURRENT_SOURCE_DIR}/comment_bigjpeg.cpp)
target_link_libraries(comment_bigjpeg PRIVATE JPEG::JPEG)
