# Service watchdog: the longest gap between two passes of each watched
# thread while a block plays on a machine loaded past its cores.
# Run: cmake --build <tree> --target bench_watchdog
add_custom_target(bench_watchdog
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_watchdog.py
  DEPENDS korvane
  USES_TERMINAL)
