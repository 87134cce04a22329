# DV output and the output device.
kv_test(NAME test_dvdev SOURCES test_dvdev.cpp LIBS kv_dvout THREADS)
kv_test(NAME test_dvout SOURCES test_dvout.cpp LIBS kv_dvout THREADS)
kv_test(NAME test_dvout_e2e SOURCES test_dvout_e2e.cpp LIBS kv_dvout kv_statectl THREADS)

# Stand-in for the kernel side of libraw1394 under the real libiec61883:
# linked first into the FireWire device tests, preloaded into the program by
# the end-to-end tests and the output benchmark.
if(NOT KV_FUZZ)
  add_library(kvfwbus SHARED support/fwbus.cpp)
  target_include_directories(kvfwbus PRIVATE ${LIBRAW1394_INCLUDE_DIRS})
  set_target_properties(kvfwbus PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  kv_test(NAME test_dvdev_fw SOURCES test_dvdev_fw.cpp LIBS kvfwbus kv_dvout THREADS)
endif()
kv_e2e(NAME e2e_firewire COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_firewire.py)
# What goes on air from wrong, damaged or changing clips, repeats, loops and a full disk.
kv_e2e(NAME e2e_on_air COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_on_air.py TIMEOUT 900)
