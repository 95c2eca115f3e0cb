#include "velmor/platform/installer_start.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace velmor::platform {

bool startInstallerDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    QStringList args;
    for (const std::string& a : arguments) args << QString::fromStdString(a);
    QProcess process;
    process.setProgram(QString::fromStdString(program.string()));
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    return process.startDetached(&pid) && pid > 0;
}

}  // namespace velmor::platform
