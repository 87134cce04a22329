kv_test(NAME test_timecode SOURCES test_timecode.cpp LIBS kv_core)
kv_test(NAME test_cmdline SOURCES test_cmdline.cpp LIBS kv_core)
kv_test(NAME test_modthread SOURCES test_modthread.cpp LIBS kv_core THREADS)
kv_e2e(NAME e2e_lifecycle COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_lifecycle.py)
