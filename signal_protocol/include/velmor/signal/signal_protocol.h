#pragma once
// Everything the library offers.

#include "velmor/signal/address.h"
#include "velmor/signal/bundle.h"
#include "velmor/signal/bytes.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/init.h"
#include "velmor/signal/keys.h"
#include "velmor/signal/kyber_keys.h"
#include "velmor/signal/limits.h"
#include "velmor/signal/messages.h"
#include "velmor/signal/records.h"
#include "velmor/signal/session_builder.h"
#include "velmor/signal/session_cipher.h"
#include "velmor/signal/session_record.h"
#include "velmor/signal/stores.h"
