# korvane-ingest: the AVI writer read back by korvane's own reader and by
# ffprobe, the QC record, the writer thread (also under TSan); the program
# from outside, judged by ffprobe, ffmpeg's ebur128 filter and korvane
# playing the clips.
kv_test(NAME test_ingest SOURCES test_ingest.cpp LIBS kv_ingest THREADS)
kv_e2e(NAME e2e_ingest COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_ingest.py)
