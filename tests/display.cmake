kv_test(NAME test_display SOURCES test_display.cpp LIBS kv_display THREADS)
