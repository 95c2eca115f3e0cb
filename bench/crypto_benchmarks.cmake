# Benchmarks of the crypto library: velmor_bench_crypto_* (forged: a burst of forged messages against the UI loop).
foreach(name group group_scale media backup forged)
  add_executable(velmor_bench_crypto_${name} ${CMAKE_CURRENT_SOURCE_DIR}/crypto_${name}_bench.cpp)
  velmor_target_defaults(velmor_bench_crypto_${name})
  target_link_libraries(velmor_bench_crypto_${name} PRIVATE velmor_crypto benchmark::benchmark Qt6::Core)
endforeach()
