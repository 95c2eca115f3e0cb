# The local database: SQLite on one background connection, row records, companions and watches.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_database.h
  ${CMAKE_CURRENT_LIST_DIR}/app_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_schema.h
  ${CMAKE_CURRENT_LIST_DIR}/local_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_rows.h
  ${CMAKE_CURRENT_LIST_DIR}/local_tables.h
  ${CMAKE_CURRENT_LIST_DIR}/sql_query.h
  ${CMAKE_CURRENT_LIST_DIR}/sql_transaction.h
  ${CMAKE_CURRENT_LIST_DIR}/sql_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sql_types.h
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_connection.h
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_pragmas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_pragmas.h
)
