# Frame sources: frames per second of each kind of source against ffmpeg's
# remux of the same clip, libdv's audio insertion, and the open time of a
# clip past 1 GiB.
add_executable(bench_sources bench_sources.cpp ${PROJECT_SOURCE_DIR}/tests/support/avi_writer.cpp)
target_include_directories(bench_sources PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(bench_sources PRIVATE kv_sources kv_testkit)
# The PAL DV25 frame check: nanoseconds per frame, hot and across a ring.
add_executable(bench_dvframe bench_dvframe.cpp)
target_link_libraries(bench_dvframe PRIVATE kv_sources kv_testkit)
