# The session store over a real SQLite file.
velmor_add_gtest(velmor_app_session_store_tests SOURCES crypto/database_session_store_test.cpp
  LIBS velmor_app velmor_test_support)

# The session controller and the provider graph against the local service with real Signal material.
velmor_add_gtest(velmor_app_session_tests SOURCES providers/session_controller_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)
target_include_directories(velmor_app_session_tests PRIVATE providers)

# A restore that cannot reach the service tries again; a sign-out wins over operations in flight.
velmor_add_gtest(velmor_app_session_recovery_tests SOURCES providers/session_recovery_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)
target_include_directories(velmor_app_session_recovery_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../auth)
