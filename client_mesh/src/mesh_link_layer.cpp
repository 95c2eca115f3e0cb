#include "velmor/mesh/mesh_link_layer.h"

namespace velmor {
MeshLinkLayer::~MeshLinkLayer() = default;
}  // namespace velmor
