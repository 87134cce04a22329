# korvanectl: the client of the control socket, built from its protocol.
if(NOT KV_FUZZ)
  add_executable(korvanectl ${CMAKE_CURRENT_LIST_DIR}/korvanectl.cpp)
  target_link_libraries(korvanectl PRIVATE kv_ctlproto kv_core)
  install(TARGETS korvanectl RUNTIME DESTINATION bin)
endif()
