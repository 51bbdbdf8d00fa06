# The frame reader and the message factories against arbitrary peer bytes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The reader's own sources are built into the target so that libFuzzer sees their coverage.
  set(frame_messaging_dir ${PROJECT_SOURCE_DIR}/lib/messaging)
  protobuf_generate_cpp(frame_wrapper_sources frame_wrapper_headers
    ${frame_messaging_dir}/WrapperMessage.proto)
  tovi_add_fuzzer(NAME frame_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_fuzzer.cpp ${frame_messaging_dir}/framing.cpp
      ${frame_messaging_dir}/messages.cpp ${frame_messaging_dir}/message_wrapper.cpp
      ${frame_wrapper_sources}
    LIBS Boost::serialization protobuf::libprotobuf)
  target_include_directories(frame_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/lib ${CMAKE_CURRENT_BINARY_DIR})
else()
  tovi_add_fuzzer(NAME frame_fuzzer
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/frame_fuzzer.cpp
    LIBS Kestrin::messaging
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/frame_corpus)
endif()
