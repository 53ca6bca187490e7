// What the person at the computer sees of support mode: a plain dialogue on the terminal
// (termSOS), or JSON lines on standard output and input for the front app (jsonSOS). The engine
// only ever talks to a sosUI.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/lib/chan.h"

namespace vlm {

// Who asks for the connection.
struct sosTrust {
  std::string Name;
  bool Verified = false;
  std::string Phone;
};

// Every operation may be called from several tasks at once.
class sosUI {
 public:
  virtual ~sosUI() = default;

  // Asks whether the technician may see and control the computer; blocks until there is an
  // answer. False once the input has ended.
  virtual bool Ask(const sosTrust& trust) = 0;
  // Shows the support code; an empty code withdraws it.
  virtual void Code(const std::string& shown, bool invited) = 0;
  // A yes/no question; false once the input has ended.
  virtual bool Confirm(const std::string& title, const std::string& body) = 0;
  // Ready for good once the input has ended: the run then ends.
  virtual Waitable& Done() = 0;
  // The agent runs with administrator rights; `notStaged` when the run is not staged.
  virtual void Elevated(bool on, bool notStaged) = 0;
  // Holds one pending request of the person to end the current session, which the session that
  // runs (or the next one) takes.
  virtual Waitable& Ended() = 0;
  // Whether the program file is to be kept after the run.
  virtual bool Keep() = 0;
  // A session has started (`on`) or ended.
  virtual void Session(bool on, const std::string& name) = 0;
  // Replaces the status line.
  virtual void Status(const std::string& text) = 0;
  // Ends the interface as the end of input would: reading stops, open questions are answered
  // false, Done fires. For the end of a run that the input did not end.
  virtual void close() = 0;
};

// The interface the environment asks for: jsonSOS on standard input and output when
// VELLMOR_SOS_UI is exactly "json", else termSOS.
std::unique_ptr<sosUI> newSOSUI();
// A jsonSOS that reads instructions from `inFd` and writes events to `outFd` (neither owned).
std::unique_ptr<sosUI> newJSONSOSOn(int inFd, int outFd);
// A termSOS on these descriptors (neither owned); it prints its greeting at once.
std::unique_ptr<sosUI> newTermSOSOn(int inFd, int outFd);

// A text from the server made safe to show: every run of control characters becomes one blank,
// white space at both ends goes, and at most `max` characters (code points) are kept.
std::string sosClean(std::string_view text, std::size_t max);

// The allow-connection question.
std::string askText(std::string_view name, bool verified, std::string_view phone);
// The agent-install question.
std::string installText(std::string_view technician, std::string_view client);

// Shown to the person and in the questions.
inline constexpr const char* sosNever = "Vellmor will never ask for bank details, passwords or payment during a session.";
inline constexpr const char* sosNoName = "A technician";

// Where the interfaces' lengths are set.
namespace sosLimits {
inline constexpr std::size_t name = 80;         // technician, in texts and events
inline constexpr std::size_t barName = 60;      // technician, in the session bar
inline constexpr std::size_t client = 120;      // customer's name
inline constexpr std::size_t phone = 30;        // telephone number
inline constexpr std::size_t maxLine = 65'535;  // one instruction line of the front app, in bytes
}  // namespace sosLimits

}  // namespace vlm
