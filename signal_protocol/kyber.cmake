# Kyber1024 key encapsulation: velmor_signal_kyber. Included by signal_protocol/CMakeLists.txt; also
# adds its own tests.
add_library(velmor_signal_kyber STATIC
  ${CMAKE_CURRENT_LIST_DIR}/include/velmor/signal/kyber1024.h
  ${CMAKE_CURRENT_LIST_DIR}/src/kyber/kyber1024.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kyber/poly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kyber/poly.h
  ${CMAKE_CURRENT_LIST_DIR}/src/kyber/symmetric.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/kyber/symmetric.h
)
velmor_target_defaults(velmor_signal_kyber)
# The transforms are plain loops over 16-bit lanes: let the compiler vectorise them.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(velmor_signal_kyber PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>)
endif()
target_include_directories(velmor_signal_kyber
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(velmor_signal_kyber PRIVATE OpenSSL::Crypto)

if(VELMOR_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests/kyber ${CMAKE_CURRENT_BINARY_DIR}/tests/kyber)
endif()
