# A feed's data read from its text, without a tree of its definitions, against the JSON
# library's own parse of the same text. Shares the feed fuzzer's corpus.
tovi_add_fuzzer(NAME definition_response_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/definition_response_fuzzer.cpp
  LIBS Kestrin::definitions
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/definition_feed_corpus)
