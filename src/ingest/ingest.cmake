# korvane-ingest: media files in, checked and loudness-normalised PAL DV
# clips out, with Debian's FFmpeg libraries and libebur128.
pkg_check_modules(KV_FFMPEG REQUIRED IMPORTED_TARGET
                  libavformat libavcodec libavfilter libswscale libswresample libavutil)
pkg_check_modules(KV_EBUR128 REQUIRED IMPORTED_TARGET libebur128)

set(KV_INGEST_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(kv_ingest STATIC
  ${KV_INGEST_DIR}/ingest_avi.cpp ${KV_INGEST_DIR}/ingest_clipqc.cpp ${KV_INGEST_DIR}/ingest_dvenc.cpp ${KV_INGEST_DIR}/ingest_loudness.cpp
  ${KV_INGEST_DIR}/ingest_media.cpp ${KV_INGEST_DIR}/ingest_qc.cpp ${KV_INGEST_DIR}/ingest_writer.cpp)
target_include_directories(kv_ingest PUBLIC ${KV_INGEST_DIR})
target_link_libraries(kv_ingest PUBLIC kv_sources PkgConfig::KV_FFMPEG PkgConfig::KV_EBUR128 Threads::Threads)

if(NOT KV_FUZZ)
  add_executable(korvane-ingest ${KV_INGEST_DIR}/korvane_ingest.cpp)
  target_link_libraries(korvane-ingest PRIVATE kv_ingest kv_core)
  install(TARGETS korvane-ingest RUNTIME DESTINATION bin)
endif()
