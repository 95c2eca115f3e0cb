# The session store over a real SQLite file.
velmor_add_gtest(velmor_app_session_store_tests SOURCES crypto/database_session_store_test.cpp
  LIBS velmor_app velmor_test_support)
