# IP output: a 60-second block over udp:// beside the software device feeding
# `ffmpeg -re -f dv -i FIFO` with the same codecs; CPU, pictures per second,
# PCR arrival jitter, trigger to first picture at a receiver.
# Run: cmake --build <tree> --target bench_ipout
add_custom_target(bench_ipout
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_ipout.py
  DEPENDS korvane
  USES_TERMINAL)
