# Cloud transport: against an in-process WebSocket server with an injected clock, and against the
# local service (tools/dev-service) over real TLS.
velmor_add_gtest(velmor_app_transport_tests
  SOURCES transport/cloud_transport_test.cpp transport/typing_users_test.cpp transport/local_ws_server.h
  LIBS velmor_app velmor_test_support velmor_network_test_support)

# Against the local service, started once per test binary.
velmor_add_gtest(velmor_app_transport_service_tests SOURCES transport/cloud_service_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

# The cloud transport's frame mapping under any text frame, on a real WebSocket.
velmor_add_fuzzer(velmor_fuzz_ws_frames SOURCES transport/ws_frame_fuzz.cpp transport/local_ws_server.h
  LIBS velmor_app velmor_test_support velmor_network_test_support CORPUS transport/fuzz_corpus/frames)
if(VELMOR_FUZZ)
  # It drives coroutines through the test helpers' headers, which the source scan does not see.
  target_compile_options(velmor_fuzz_ws_frames PRIVATE -fno-sanitize=function)
endif()
