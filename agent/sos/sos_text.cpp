// The texts that the interfaces show, and the cleaning of texts from the server.
#include <cstdlib>

#include "agent/base/patterns.h"
#include "agent/lib/text.h"
#include "agent/sos/sos_ui.h"
#include "build_settings.h"

namespace vlm {

std::string sosClean(std::string_view text, std::size_t max) {
  std::string blanked = replaceAll(Pattern::controlChars, text, " ");
  std::string_view t = trimSpace(blanked);
  std::size_t i = 0, kept = 0;
  while (i < t.size() && kept < max) {
    std::uint32_t cp;
    std::size_t n = decodeUtf8(t, i, cp);
    i += n == 0 ? 1 : n;  // a stray byte counts as one character
    ++kept;
  }
  return std::string(t.substr(0, i));
}

std::string askText(std::string_view name, bool verified, std::string_view phone) {
  std::string n = sosClean(name, sosLimits::name);
  if (n.empty()) n = sosNoName;
  std::string p = sosClean(phone, sosLimits::phone);
  if (p.empty()) p = VELLMOR_SUPPORT_PHONE;
  return n + " · " + (verified ? "Vellmor · verified" : "Vellmor") + "\n\n" + n +
         " from Vellmor would like to see and control this computer to help you.\n\n" + "Not sure? Call Vellmor on " +
         p + " before you answer.\n" + sosNever + "\n\n" +
         "Allow the connection? You can end it at any time with \"End session\".";
}

std::string installText(std::string_view technician, std::string_view client) {
  std::string t = sosClean(technician, sosLimits::name);
  std::string c = sosClean(client, sosLimits::client);
  return t + " from Vellmor asks to install the Vellmor agent on this computer for " + c + ".\n\n" +
         "The agent is the program Vellmor uses to look after " + c +
         "'s computers: it keeps running in the background (also after a restart), so Vellmor can keep this "
         "computer up to date and help without this window. It can be removed later by Vellmor.\n\n" +
         "If you say Yes, Windows asks for administrator rights next.\n\nInstall the Vellmor agent?";
}

std::unique_ptr<sosUI> newSOSUI() {
  const char* kind = std::getenv("VELLMOR_SOS_UI");
  if (kind && std::string_view(kind) == "json") return newJSONSOSOn(0, 1);
  return newTermSOSOn(0, 1);
}

}  // namespace vlm
