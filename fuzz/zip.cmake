# Zip extraction against arbitrary archive bytes.
tovi_add_fuzzer(NAME zip_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zip_fuzzer.cpp
  LIBS Kestrin::foundation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/zip_corpus)
