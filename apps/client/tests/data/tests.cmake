velmor_add_gtest(velmor_app_database_tests
  SOURCES data/app_database_schema_test.cpp data/local_tables_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test SQLite::SQLite3)
