# The composition root: the provider scope's wiring of every store and controller. Nothing below
# includes it; the screens and the engine see the scope only through providers/provider_scope.h.
target_sources(velmor_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/provider_scope.cpp
)
