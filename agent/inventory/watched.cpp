/*
 * Supplies a WatchResults whose three lists are all absent.
 */
#include "agent/inventory/watched.h"

namespace vlm {

WatchResults watched() { return {}; }

}  // namespace vlm
