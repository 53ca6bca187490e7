#include "agent/session/remote.h"

namespace vlm {

std::string wsURL(std::string_view server, std::string_view session) {
  std::string url(server);
  if (url.starts_with("http")) url.replace(0, 4, "ws");
  url += "/api/agent/remote?session=";
  url += session;
  return url;
}

}  // namespace vlm
