# API answer checks and unwrapping against arbitrary bodies and integrity headers.
tovi_add_fuzzer(NAME web_response_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web_response_fuzzer.cpp
  LIBS Kestrin::web
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/web_response_corpus)
