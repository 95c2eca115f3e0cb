#pragma once

#include <QImage>

class QWindow;

namespace velmor::host {

// Under an X server a mapped window shows whatever lies beneath it until its first frame is
// swapped in, and without a compositor no opacity hides that. Giving the still unmapped window
// its first frame (rendered offscreen) as background makes the server paint that frame from the
// moment it maps. Returns false where this does not apply (not X11, an unusual visual).
bool setFirstFrameBackground(QWindow& window, const QImage& frame);
// Drops that background once the window draws itself.
void clearFirstFrameBackground(QWindow& window);

}  // namespace velmor::host
