# Wake-ups per second of each thread and CPU per wall second of one instance
# on the software device, idle and playing, beside ffmpeg -re writing the same
# clip, and the floor under them: a bare loop that writes a frame every
# 40 ms (bench_frame_floor); then eight idle instances side by side beside
# eight such loops.  Run: cmake --build <tree> --target bench_wakeups
add_executable(bench_frame_floor bench_frame_floor.cpp)
target_include_directories(bench_frame_floor PRIVATE ${PROJECT_SOURCE_DIR}/src/core)
add_custom_target(bench_wakeups
  COMMAND ${CMAKE_COMMAND} -E env KORVANE_BIN=$<TARGET_FILE:korvane> FLOOR_BIN=$<TARGET_FILE:bench_frame_floor>
          python3 ${CMAKE_CURRENT_SOURCE_DIR}/bench_wakeups.py
  DEPENDS korvane bench_frame_floor
  USES_TERMINAL)
