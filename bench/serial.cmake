# Studio serial links: idle CPU of the polling threads and reaction times over pseudo-terminals.
add_executable(bench_serial bench_serial.cpp)
target_link_libraries(bench_serial PRIVATE kv_switcher kv_extcmd)
