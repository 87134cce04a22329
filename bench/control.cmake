# The control socket under load while a block plays (see the script for its
# settings).  Run: cmake --build <tree> --target bench_control
add_custom_target(bench_control
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_control.py
  DEPENDS korvane
  USES_TERMINAL)
