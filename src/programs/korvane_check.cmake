# korvane-check: the schedule checker, built from korvane's own parser,
# frame-source factory and cue.
if(NOT KV_FUZZ)
  add_executable(korvane-check ${CMAKE_CURRENT_LIST_DIR}/korvane_check.cpp)
  target_link_libraries(korvane-check PRIVATE kv_cacheman kv_schd kv_sources kv_ingest)
  install(TARGETS korvane-check RUNTIME DESTINATION bin)
endif()
