# DV output and the output device.
kv_test(NAME test_dvdev SOURCES test_dvdev.cpp LIBS kv_dvout THREADS)
kv_test(NAME test_dvout SOURCES test_dvout.cpp LIBS kv_dvout THREADS)
kv_test(NAME test_dvout_e2e SOURCES test_dvout_e2e.cpp LIBS kv_dvout kv_statectl THREADS)
