velmor_add_gtest(velmor_app_secret_store_tests
  SOURCES crypto/secure_storage_test.cpp
  LIBS velmor_app velmor_test_support)
add_executable(velmor_vault_writer crypto/vault_writer.cpp)
velmor_target_defaults(velmor_vault_writer)
target_link_libraries(velmor_vault_writer PRIVATE velmor_app velmor_test_support)
add_dependencies(velmor_app_secret_store_tests velmor_vault_writer)
target_compile_definitions(velmor_app_secret_store_tests PRIVATE
  VELMOR_VAULT_WRITER="$<TARGET_FILE:velmor_vault_writer>")

# The fault table: the probe runs the store's real code under a preloaded shim that fails chosen calls.
add_library(velmor_fault_shim MODULE crypto/fault_shim.c)
# Never instrumented: preloaded ahead of everything, it must not need the sanitizer runtime itself.
target_compile_options(velmor_fault_shim PRIVATE -Wall -Wextra -Werror -fno-sanitize=all)
target_link_options(velmor_fault_shim PRIVATE -fno-sanitize=all)
target_link_libraries(velmor_fault_shim PRIVATE ${CMAKE_DL_LIBS})
add_executable(velmor_vault_probe crypto/vault_probe.cpp)
velmor_target_defaults(velmor_vault_probe)
target_link_libraries(velmor_vault_probe PRIVATE velmor_app velmor_test_support ${CMAKE_DL_LIBS})
add_dependencies(velmor_app_secret_store_tests velmor_vault_probe velmor_fault_shim)
target_compile_definitions(velmor_app_secret_store_tests PRIVATE
  VELMOR_VAULT_PROBE="$<TARGET_FILE:velmor_vault_probe>"
  VELMOR_FAULT_SHIM="$<TARGET_FILE:velmor_fault_shim>")

# A power cut after a first message spent a one-time pre-key, between real devices over the local service.
velmor_add_gtest(velmor_app_prekey_power_cut_tests SOURCES crypto/prekey_power_cut_test.cpp
  LIBS velmor_app velmor_test_support velmor_device_test_support velmor_power_cut_files)
