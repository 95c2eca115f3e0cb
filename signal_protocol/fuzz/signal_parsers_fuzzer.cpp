// Feeds arbitrary bytes to every parser the library has: both message types, the session record,
// the pre-key records, identity key pairs and keys. The first byte picks the parser.
#include <cstddef>
#include <cstdint>

#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (initialize(), true);
  (void)ready;
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  try {
    switch (data[0] % 9) {
      case 0: {
        auto m = SignalMessage::deserialize(in);
        (void)m.counter();
        break;
      }
      case 1: {
        auto m = PreKeySignalMessage::deserialize(in);
        (void)m.message().counter();
        break;
      }
      case 2: {
        auto r = SessionRecord::deserialize(in);
        // Whatever parses must serialize back to the same bytes.
        auto again = r.serialize();
        if (!constantTimeEqual(again.view(), in)) __builtin_trap();
        break;
      }
      case 3:
        (void)PreKeyRecord::deserialize(in);
        break;
      case 4:
        (void)SignedPreKeyRecord::deserialize(in);
        break;
      case 5:
        (void)KyberPreKeyRecord::deserialize(in);
        break;
      case 6:
        (void)IdentityKeyPair::deserialize(in);
        break;
      case 7:
        (void)PublicKey::deserialize(in);
        break;
      case 8:
        (void)KyberPublicKey::deserialize(in);
        break;
    }
  } catch (const Error&) {
    // Refusals are the expected outcome for most inputs.
  }
  return 0;
}
