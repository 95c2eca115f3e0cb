velmor_add_gtest(velmor_app_database_tests
  SOURCES data/app_database_schema_test.cpp data/local_tables_test.cpp
  LIBS velmor_app velmor_test_support Qt6::Test SQLite::SQLite3)
add_executable(velmor_db_opener data/db_opener.cpp)
velmor_target_defaults(velmor_db_opener)
target_link_libraries(velmor_db_opener PRIVATE velmor_app velmor_test_support)
add_dependencies(velmor_app_database_tests velmor_db_opener)
target_compile_definitions(velmor_app_database_tests PRIVATE VELMOR_DB_OPENER="$<TARGET_FILE:velmor_db_opener>")

# SQLite's files put back to what they held when last flushed, as a power cut leaves them.
add_library(velmor_power_cut_files STATIC data/power_cut_files.cpp)
velmor_target_defaults(velmor_power_cut_files)
target_include_directories(velmor_power_cut_files PUBLIC data)
target_link_libraries(velmor_power_cut_files PUBLIC Qt6::Core PRIVATE SQLite::SQLite3)
velmor_add_gtest(velmor_app_database_power_cut_tests SOURCES data/power_cut_test.cpp
  LIBS velmor_app velmor_test_support velmor_power_cut_files)
