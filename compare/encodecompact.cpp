#include "encodecompact.h"

#include "messages.h"

namespace lumdelta {

void EncodeCompact(const Sources&, Pass& pass, EncodedStream&, FILE*) {
  lum::Fail(pass.failure, message::NotEnoughMemory);
}

}  // namespace lumdelta
