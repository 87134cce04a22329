# Cueing: a block of 10,000 events, each clip its own or shared, and korvane-check over it.
add_executable(bench_cue bench_cue.cpp)
target_link_libraries(bench_cue PRIVATE kv_cacheman kv_testkit)
