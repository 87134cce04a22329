# Frame cache: the idle frame, the frame ring, cueing and the cache manager.
kv_test(NAME test_black_frame SOURCES test_black_frame.cpp LIBS kv_cacheman)
kv_test(NAME test_cache SOURCES test_cache.cpp LIBS kv_cacheman)
kv_test(NAME test_cache_thread SOURCES test_cache_thread.cpp LIBS kv_cacheman kv_statectl THREADS)
