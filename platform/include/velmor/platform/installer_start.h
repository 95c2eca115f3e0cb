#pragma once

#include <QString>
#include <QStringList>

namespace velmor::platform {

// Starts the downloaded installer `program` as a detached process with `arguments`. False when it
// could not be started (never reported as a start).
bool startInstallerDetached(const QString& program, const QStringList& arguments);

}  // namespace velmor::platform
