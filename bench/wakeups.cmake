# Wake-ups per second of each thread and CPU per wall second of one instance
# on the software device, idle and playing, beside ffmpeg -re writing the same
# clip.  Run: cmake --build <tree> --target bench_wakeups
add_custom_target(bench_wakeups
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_wakeups.py
  DEPENDS korvane
  USES_TERMINAL)
