# Studio device control: the switcher controller and the external command
# detector through pseudo-terminals, and the whole program from outside.
kv_test(NAME test_switcher SOURCES test_switcher.cpp LIBS kv_switcher THREADS)
kv_test(NAME test_extcmd SOURCES test_extcmd.cpp LIBS kv_extcmd THREADS)
kv_e2e(NAME e2e_whole_program COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_whole_program.py)
kv_e2e(NAME e2e_serial_lines COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_serial_lines.py)
kv_test(NAME test_switchfault SOURCES test_switchfault.cpp LIBS kv_switcher)
