# The control socket: its protocol, its requests and status, its thread on a
# real socket; korvanectl and the socket from outside.
kv_test(NAME test_ctlproto SOURCES test_ctlproto.cpp LIBS kv_ctlproto)
kv_test(NAME test_control SOURCES test_control.cpp LIBS kv_control THREADS)
kv_fuzz(NAME fuzz_ctlproto SOURCES fuzz_ctlproto.cpp LIBS kv_ctlproto SECONDS 30
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/ctlproto)
kv_e2e(NAME e2e_control COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_control.py TIMEOUT 900)
