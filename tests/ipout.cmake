# The IP output: the MPEG-TS encoder, and the device with its end-to-end tests.
kv_test(NAME test_ts_encoder SOURCES test_ts_encoder.cpp LIBS kv_ipout)
# Debian's own Python, which has numpy for the pictures' PSNR.
kv_e2e(NAME e2e_ip_output COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_ip_output.py TIMEOUT 900)
kv_test(NAME test_dvdev_ip SOURCES test_dvdev_ip.cpp LIBS kv_dvout THREADS)
