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
