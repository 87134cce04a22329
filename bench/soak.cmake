# Continuity under load: N instances on the software DV device beside CPU
# hogs, a timestamping reader per instance and a real-time canary per CPU
# (see the script for its settings).  Run: cmake --build <tree> --target bench_soak
add_custom_target(bench_soak
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_soak.py
  DEPENDS korvane
  USES_TERMINAL)
