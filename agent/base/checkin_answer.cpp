/*
 * Holds the one shared error value for a refused device token.
 */
#include "agent/base/checkin_answer.h"

namespace vlm {

const Error tokenRejected = Error::sentinel("the server does not accept this device's token");

}  // namespace vlm
