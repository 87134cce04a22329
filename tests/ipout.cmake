# The IP output: the MPEG-TS encoder, and the device with its end-to-end tests.
kv_test(NAME test_ts_encoder SOURCES test_ts_encoder.cpp LIBS kv_ipout)
