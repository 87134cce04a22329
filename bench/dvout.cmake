# DV output: the built program plays a 62-second block through the software
# DV device into a FIFO, then through the FireWire device on the bus
# stand-in; frames per second, underruns, dropped frames, CPU idle and
# playing, peak memory, and ffmpeg's real-time copy for comparison.
# Run: cmake --build <tree> --target bench_dvout
add_custom_target(bench_dvout
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_dvout.py
  DEPENDS korvane kvfwbus
  USES_TERMINAL)
