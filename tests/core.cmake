kv_test(NAME test_timecode SOURCES test_timecode.cpp LIBS kv_core)
kv_test(NAME test_cmdline SOURCES test_cmdline.cpp LIBS kv_core)
kv_test(NAME test_modthread SOURCES test_modthread.cpp LIBS kv_core THREADS)
kv_test(NAME test_asrun SOURCES test_asrun.cpp LIBS kv_asrun kv_statectl THREADS)
kv_test(NAME test_notify SOURCES test_notify.cpp LIBS kv_notify kv_statectl THREADS)
kv_e2e(NAME e2e_lifecycle COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_lifecycle.py)
# Devices and serial lines that cannot be opened, and why (run as another user).
kv_e2e(NAME e2e_open_failures COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_open_failures.py)
# What monitoring sees: the as-run log, the metrics file and the service
# manager's notifications.  Debian's own Python, which has its Prometheus parser.
kv_e2e(NAME e2e_monitoring COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_monitoring.py)
kv_test(NAME test_module_threads SOURCES test_module_threads.cpp LIBS kv_cacheman kv_statectl kv_switcher kv_extcmd kv_metrics THREADS)
