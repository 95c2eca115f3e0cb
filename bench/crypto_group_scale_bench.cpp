// One group message (seal on the sender, open on the receiver) in a conversation among 0 and among
// 50 other groups, both devices holding the others' keys as a long-used device does. Prints the
// median time per message of each and their ratio; the target is a ratio of at most 2.

#include "crypto_bench_loop.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/secret_store.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using namespace velmor;
using namespace velmor::crypto;


template <typename T>
T wait(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

struct Device {
    QString user = uuid(), device = uuid();
    InstantSecretStore secrets;
    DurableSenderKeyStore store{secrets, QString::fromLatin1(kSenderKeysStorageKey)};
    GroupMessageService service{store};
};

// `others` groups of six members each: the device's own key and five members' keys per group.
void fill(Device& d, int others) {
    for (int g = 0; g < others; ++g) {
        const QString group = uuid();
        wait(d.service.ensureOutgoingKey(group, d.device, d.user));
        for (int m = 0; m < 5; ++m) wait(d.service.installPeerKey(group, QByteArray(36, char(m)), uuid(), uuid()));
    }
}

struct Figures {
    double seal, open, message;  // median nanoseconds per message
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures measure(int others) {
    Device sender, receiver;
    fill(sender, others);
    fill(receiver, others);
    const QString group = uuid();
    const SenderKeyRecord own = wait(sender.service.ensureOutgoingKey(group, sender.device, sender.user));
    wait(receiver.service.installPeerKey(group, SenderKeyDistribution::blobForPeers(own), sender.device, sender.user));
    const QByteArray plaintext(200, 'p');

    constexpr int kBatch = 200, kBatches = 31, kWarmUp = 200;
    using Clock = std::chrono::steady_clock;
    auto once = [&](double& sealNs, double& openNs) {
        const auto t0 = Clock::now();
        Envelope e = wait(sender.service.sealGroup(group, QStringLiteral("e"), plaintext, sender.device, sender.user));
        const auto t1 = Clock::now();
        QByteArray p = wait(receiver.service.openGroup(e, sender.device, sender.user));
        const auto t2 = Clock::now();
        if (p != plaintext) std::abort();
        sealNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        openNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    };
    double ignoredSeal = 0, ignoredOpen = 0;
    for (int i = 0; i < kWarmUp; ++i) once(ignoredSeal, ignoredOpen);
    std::vector<double> seals, opens, messages;
    for (int b = 0; b < kBatches; ++b) {
        double sealNs = 0, openNs = 0;
        for (int i = 0; i < kBatch; ++i) once(sealNs, openNs);
        seals.push_back(sealNs / kBatch);
        opens.push_back(openNs / kBatch);
        messages.push_back((sealNs + openNs) / kBatch);
    }
    return {median(seals), median(opens), median(messages)};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Figures none = measure(0);
    const Figures fifty = measure(50);
    std::printf("group message, median per message (200-byte plaintext)\n");
    std::printf("%-24s %10s %10s %10s\n", "conversation", "seal us", "open us", "message us");
    std::printf("%-24s %10.2f %10.2f %10.2f\n", "among 0 other groups", none.seal / 1e3, none.open / 1e3, none.message / 1e3);
    std::printf("%-24s %10.2f %10.2f %10.2f\n", "among 50 other groups", fifty.seal / 1e3, fifty.open / 1e3,
                fifty.message / 1e3);
    std::printf("ratio 50 / 0: seal %.2f, open %.2f, message %.2f (target: at most 2)\n", fifty.seal / none.seal,
                fifty.open / none.open, fifty.message / none.message);
    return 0;
}
