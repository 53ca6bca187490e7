// Print to technician: while it is on, the print dialog's PDF menu holds "Send to Vellmor
// technician", a script that drops the document as a PDF into a spool folder; the session notices
// each finished drop, gives it a job name and tells the viewer, which fetches it with the file
// server ("get"). Job files stay until the feature is turned off or the session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/lib/tasks.h"
#include "agent/lib/workers.h"
#include "agent/services/service.h"

namespace vlm {

namespace printLimits {
using namespace std::chrono_literals;
inline constexpr auto lookEvery = 500ms;         // the spool folder's watch
inline constexpr std::size_t titleBytes = 80;    // of a job's title, before ".pdf"
inline constexpr auto answerWrite = 5s;          // time-out of an answer's write
}  // namespace printLimits

// Where the feature lives; tests move it into a tree of their own.
struct printPlaces {
  std::string dir = "/Users/Shared/.vellmor-print";  // the spool folder, mode 1733
  std::string menuDir = "/Library/PDF Services";     // made with mode 0755 when missing
  std::string entry = "/Library/PDF Services/Send to Vellmor technician";
};

// The printer's name as the viewer shows it.
inline constexpr const char* printerName = "Send to Vellmor technician (PDF menu)";

struct printJob {
  std::string path;  // the job file's full path
  std::string name;  // the title shown to the technician
  std::int64_t size = 0;
};

// The title of a job from the name its drop had: without ".pdf" and the script's process id, at most
// 80 bytes, ".pdf" added; "Printed document <n>.pdf" when nothing is left. Control characters,
// path separators and bytes that are not UTF-8 never reach the title.
std::string printTitle(std::string_view fileName, int n);

// The PDF-menu entry: a shell script the print system runs with the title first and the PDF's
// path third, which drops the PDF into `spool` as "<title>.<pid>.pdf" in one rename.
std::string printEntryScript(const std::string& spool);

class printSession final : public sessionService, public std::enable_shared_from_this<printSession> {
 public:
  // Answers go out through `out`; switches run on `workers`.
  static std::shared_ptr<printSession> make(serviceOut out, std::shared_ptr<WorkerPool> workers, printPlaces places = {});
  // The answers' lane, path and time limit, for make().
  static serviceOut outputFor(std::shared_ptr<sessionOutput> out);
  ~printSession() override;

  std::vector<serviceRoute> routes() const override { return {{"print", true, true}}; }
  void receive(const inputEvent& ev, std::string_view message, msgFrom from) override;
  void announce(capsLevels& levels) const override { levels.print = 1; }
  void close() override { end(); }

  // Turns the feature on or off and answers the viewer.
  void set(const Context& ctx, bool on);
  // Makes the spool folder and installs the PDF-menu entry; gives the spool folder.
  Result<std::string> printerAdd();
  // Looks at the spool folder every 500 ms until `ctx` ends, announcing the jobs it finds.
  void watch(const Context& ctx);
  // One look: the drops whose size stood still since the last look, renamed to their job names.
  std::vector<printJob> look();
  // At the session's end: off, without an answer.
  void end();

 private:
  printSession(serviceOut out, std::shared_ptr<WorkerPool> workers, printPlaces places);
  void stopLocked();
  void answer(const Context& ctx, bool on, const std::string& printer, const std::string& err);

  serviceOut out_;
  std::weak_ptr<WorkerPool> workers_;
  Context workCtx_;
  const printPlaces places_;
  // Guards the fields below, for the whole of a switch (its answer included) and of a look.
  std::mutex mu_;
  bool on_ = false;
  std::string dir_;
  Canceler cancel_;  // stops the watch
  int n_ = 0;        // the last job's number; never reset within the session
  std::map<std::string, std::int64_t> pending_;  // drops seen at the last look, by name: their size
  TaskGroup tasks_;  // last: the watch uses what is above
};

}  // namespace vlm
