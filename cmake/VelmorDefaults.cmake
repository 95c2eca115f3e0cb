if(VELMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 reports uninitialised-use false positives through the sanitizers' instrumentation.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

option(VELMOR_WERROR "Treat warnings in our own code as errors" ON)

# Warnings (as errors) on our own code only.
function(velmor_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELMOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
