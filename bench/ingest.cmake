# korvane-ingest: speed as a multiple of real time for a 2-minute HD clip
# and a 10-minute SD clip, beside the two-pass ffmpeg command line with
# loudnorm that gives the same clip, in the same run.
# Run: cmake --build <tree> --target bench_ingest
add_custom_target(bench_ingest
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_INGEST=$<TARGET_FILE:korvane-ingest>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_ingest.py
  DEPENDS korvane-ingest
  USES_TERMINAL)
