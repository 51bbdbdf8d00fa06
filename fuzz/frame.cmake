# The frame reader and the message factories against arbitrary peer bytes.
tovi_add_fuzzer(NAME frame_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_fuzzer.cpp
  LIBS Kestrin::messaging
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/frame_corpus)
