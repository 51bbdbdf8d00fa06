# Every definition updater against arbitrary feed JSON, over real encrypted database files.
tovi_add_fuzzer(NAME definition_feed_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/definition_feed_fuzzer.cpp
  LIBS Kestrin::definitions
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/definition_feed_corpus)
