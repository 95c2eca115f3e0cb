# Settings of velmor_bench_signal_protocol: our library, and the reference peer run by node.
add_executable(velmor_bench_signal_protocol ${CMAKE_CURRENT_LIST_DIR}/signal_protocol_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/interop/reference_peer.cpp)
velmor_target_defaults(velmor_bench_signal_protocol)
find_program(VELMOR_NODE_EXECUTABLE node)
if(NOT VELMOR_NODE_EXECUTABLE)
  set(VELMOR_NODE_EXECUTABLE "")
endif()
target_include_directories(velmor_bench_signal_protocol PRIVATE ${PROJECT_SOURCE_DIR}/tests/interop)
target_compile_definitions(velmor_bench_signal_protocol PRIVATE
  VELMOR_NODE_EXECUTABLE="${VELMOR_NODE_EXECUTABLE}"
  VELMOR_SIGNAL_PEER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/interop/signal_peer.mjs"
  VELMOR_SIGNAL_PEER_DIR="${PROJECT_SOURCE_DIR}/tests/interop")
target_link_libraries(velmor_bench_signal_protocol PRIVATE
  velmor_signal_protocol nlohmann_json::nlohmann_json PkgConfig::SODIUM)
