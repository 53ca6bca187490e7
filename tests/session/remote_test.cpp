/*
 * Checks that wsURL swaps https for wss and http for ws, keeps host and port, and puts the session
 * id in the query.
 */
#include "agent/session/remote.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(Remote, RelayAddressFollowsTheServerScheme) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://example.test:8443", "wss://example.test:8443/api/agent/remote?session=s-1"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/agent/remote?session=s-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(wsURL(c.server, "s-1"), c.want) << c.server;
}

}  // namespace
}  // namespace vlm
