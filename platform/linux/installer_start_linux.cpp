#include "velmor/platform/installer_start.h"

#include <QProcess>

namespace velmor::platform {

bool startInstallerDetached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    return process.startDetached(&pid) && pid > 0;
}

}  // namespace velmor::platform
