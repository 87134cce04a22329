# What a station gets around the program: the installed files, the schedule
# checker and the demo.
kv_e2e(NAME e2e_install COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_install.py)
kv_e2e(NAME e2e_package COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_package.py TIMEOUT 1800)
kv_e2e(NAME e2e_check COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_check.py)
# A fresh clone builds its own tree before the demo runs: allow for it, and
# keep that build from starving the timing-sensitive tests beside it.
kv_e2e(NAME e2e_demo COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_demo.py TIMEOUT 2400)
if(TEST e2e_demo)
  set_tests_properties(e2e_demo PROPERTIES RUN_SERIAL TRUE)
endif()
