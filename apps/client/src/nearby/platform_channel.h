#pragma once

#include "channels/messenger.h"

#include <QCborValue>
#include <QCoroTask>
#include <QString>

namespace velmor {

// One method call over the messenger; completes with the reply's value. An error reply, a missing
// handler or a missing messenger fails with PlatformChannelError.
QCoro::Task<QCborValue> invokePlatformMethod(Messenger* messenger, QString channelName, QString method,
                                             QCborValue arguments = {});

}  // namespace velmor
