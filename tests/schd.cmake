# Schedule parser, reloader, blacklist and the playout state controller.
kv_test(NAME test_schd SOURCES test_schd.cpp LIBS kv_schd)
kv_test(NAME test_schd_reloader SOURCES test_schd_reloader.cpp LIBS kv_schd THREADS)
kv_test(NAME test_statectl SOURCES test_statectl.cpp LIBS kv_statectl)
kv_test(NAME test_statectl_thread SOURCES test_statectl_thread.cpp LIBS kv_statectl THREADS)
kv_fuzz(NAME fuzz_schd SOURCES fuzz_schd.cpp LIBS kv_schd SECONDS 30
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/schd)
kv_e2e(NAME e2e_schedule COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_schedule.py)
