# Frame cache: first fill of a 250-slot ring from each kind of clip, and the ring's memory.
add_executable(bench_cache bench_cache.cpp)
target_link_libraries(bench_cache PRIVATE kv_cacheman kv_testkit)
