kv_test(NAME test_display SOURCES test_display.cpp LIBS kv_display THREADS)
kv_e2e(NAME e2e_console COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_console.py TIMEOUT 600)
