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

# Account deletion: a wipe that fails, and a deleting child program killed at random points.
add_executable(velmor_deletion_runner providers/deletion_runner.cpp)
velmor_target_defaults(velmor_deletion_runner)
target_link_libraries(velmor_deletion_runner PRIVATE velmor_app velmor_test_support)
velmor_add_gtest(velmor_app_account_deletion_tests SOURCES providers/account_deletion_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support)
add_dependencies(velmor_app_account_deletion_tests velmor_deletion_runner)
target_compile_definitions(velmor_app_account_deletion_tests PRIVATE
  VELMOR_DELETION_RUNNER="$<TARGET_FILE:velmor_deletion_runner>")

# A peer's pre-key bundle read from the service's JSON.
velmor_add_gtest(velmor_app_bundle_reading_tests SOURCES providers/messaging_bundle_test.cpp
  LIBS velmor_app velmor_test_support)
