# Frame sources: the AVI reader, the raw and AVI sources, the factory.
kv_test(NAME test_avifile SOURCES test_avifile.cpp support/avi_writer.cpp LIBS kv_sources)
kv_test(NAME test_frames_source SOURCES test_frames_source.cpp support/avi_writer.cpp LIBS kv_sources)
kv_test(NAME test_frames_source_odml SOURCES test_frames_source_odml.cpp support/avi_writer.cpp LIBS kv_sources
        TIMEOUT 600)
kv_fuzz(NAME fuzz_avi SOURCES fuzz_avi.cpp LIBS kv_sources SECONDS 30
        SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/avi)
kv_test(NAME test_dvframe SOURCES test_dvframe.cpp support/avi_writer.cpp LIBS kv_cacheman)
