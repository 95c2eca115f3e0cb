# Service link tests: TLS pinning against in-process servers with run-time certificates, the REST
# client, browser sign-in and push registration.
add_library(velmor_network_test_support STATIC
  network/test_pki.cpp
  network/test_server.cpp
  network/test_server.h
)
set_target_properties(velmor_network_test_support PROPERTIES AUTOMOC ON)
velmor_target_defaults(velmor_network_test_support)
target_include_directories(velmor_network_test_support PUBLIC network)
target_link_libraries(velmor_network_test_support PUBLIC velmor_test_support Qt6::Network GTest::gtest)

velmor_add_gtest(velmor_app_tls_pinning_tests SOURCES network/tls_pinning_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

velmor_add_gtest(velmor_app_api_client_tests SOURCES network/api_client_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

velmor_add_gtest(velmor_app_native_oauth_tests SOURCES auth/native_oauth_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

velmor_add_gtest(velmor_app_push_tests SOURCES push/push_settings_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

# Against the local service (tools/dev-service), started once per test binary.
velmor_add_gtest(velmor_app_dev_service_tests SOURCES network/dev_service_test.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support)

# Fuzzers of the service link over real sockets: the HTTP client's body reader under any raw
# answer, and the REST client's answer mappers under any body and status.
velmor_add_fuzzer(velmor_fuzz_http_body SOURCES network/http_body_fuzz.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support CORPUS network/fuzz_corpus/http_body)
velmor_add_fuzzer(velmor_fuzz_rest_answers SOURCES network/rest_answer_fuzz.cpp
  LIBS velmor_app velmor_test_support velmor_network_test_support CORPUS network/fuzz_corpus/rest_answers)
if(VELMOR_FUZZ)
  # They drive coroutines through the test helpers' headers, which the source scan does not see.
  target_compile_options(velmor_fuzz_http_body PRIVATE -fno-sanitize=function)
  target_compile_options(velmor_fuzz_rest_answers PRIVATE -fno-sanitize=function)
endif()
