// Runs a script of vault operations, each step's outcome on one line of stdout, under the preloaded
// fault shim: "fault:<op>:<file name>:<errno name>:<count>[:<skip>]" arms a fault (count -1: until
// "clear"; the first <skip> matching calls pass; errno name KILL: the process dies right after the
// call); "unsynced:<folder>" lists the names under the folder that a power cut could still take;
// "remove:<file name>" deletes a file of the vault folder.
#include "crypto/velmor_secure_storage.h"
#include "velmor/domain/errors.h"
#include "velmor/platform/data_protection.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using ArmFn = void (*)(const char*, const char*, int, int, int);
using ClearFn = void (*)();
using UnsyncedFn = void (*)(const char*, char*, size_t);

int errnoNamed(const QString& name) {
    if (name == QLatin1String("KILL")) return -1;
    static const std::map<QString, int> known{{QStringLiteral("EMFILE"), EMFILE}, {QStringLiteral("ENFILE"), ENFILE},
                                              {QStringLiteral("EIO"), EIO},       {QStringLiteral("EACCES"), EACCES},
                                              {QStringLiteral("ENOSPC"), ENOSPC}, {QStringLiteral("EXDEV"), EXDEV},
                                              {QStringLiteral("EPERM"), EPERM}};
    const auto it = known.find(name);
    return it == known.end() ? EIO : it->second;
}

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    auto arm = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "velmor_fault_arm_after"));
    auto clear = reinterpret_cast<ClearFn>(dlsym(RTLD_DEFAULT, "velmor_fault_clear"));
    auto unsynced = reinterpret_cast<UnsyncedFn>(dlsym(RTLD_DEFAULT, "velmor_fault_unsynced"));
    if (!arm || !clear || !unsynced) {
        say(QStringLiteral("no fault shim"));
        return 3;
    }
    velmor::DesktopEncryptedFileSecretStore store(
        QString::fromLocal8Bit(argv[1]),
        std::make_shared<velmor::platform::LinuxDataProtection>(std::filesystem::path(argv[2]), false),
        [](const QString& p) { velmor::platform::restrictOwner(p.toStdString()); });
    for (int i = 3; i < argc; ++i) {
        const QStringList step = QString::fromLocal8Bit(argv[i]).split(QLatin1Char(':'));
        try {
            if (step[0] == QLatin1String("fault") && (step.size() == 5 || step.size() == 6)) {
                arm(step[1].toUtf8().constData(), step[2].toUtf8().constData(), errnoNamed(step[3]), step[4].toInt(),
                    step.size() == 6 ? step[5].toInt() : 0);
            } else if (step[0] == QLatin1String("clear")) {
                clear();
            } else if (step[0] == QLatin1String("read") && step.size() == 2) {
                const auto value = velmor::test::runTask(store.read(step[1]));
                say(QStringLiteral("ok ") + value.value_or(QStringLiteral("(none)")));
            } else if (step[0] == QLatin1String("write") && step.size() == 3) {
                velmor::test::runTask(store.write(step[1], step[2]));
                say(QStringLiteral("ok"));
            } else if (step[0] == QLatin1String("unsynced") && step.size() == 2) {
                std::vector<char> names(16384);
                unsynced(step[1].toLocal8Bit().constData(), names.data(), names.size());
                say(names[0] ? QStringLiteral("unsynced ") + QString::fromLocal8Bit(names.data())
                             : QStringLiteral("all on disk"));
            } else if (step[0] == QLatin1String("remove") && step.size() == 2) {
                say(QFile::remove(QDir(QString::fromLocal8Bit(argv[1])).filePath(step[1])) ? QStringLiteral("ok")
                                                                                               : QStringLiteral("not removed"));
            } else {
                say(QStringLiteral("bad step"));
                return 2;
            }
        } catch (const velmor::VelmorError& e) {
            say(QStringLiteral("error ") + e.messageText());
        } catch (const std::exception& e) {
            say(QStringLiteral("failure ") + QString::fromUtf8(e.what()));
        }
    }
    clear();
    return 0;
}
