// One remote support session, from the relay dial to the end notice: the session engine's entry.
// runHelper is the session process's composition root; runSession runs a session on the parts it
// is given, so that tests can hand in a relay, a screen source, encoders and notices of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/helper_spec.h"
#include "agent/base/sysinfo.h"
#include "agent/lib/channel.h"
#include "agent/lib/context.h"
#include "agent/lib/error.h"
#include "agent/services/annotate.h"
#include "agent/services/call_dialogs.h"
#include "agent/services/clipsync.h"
#include "agent/services/files.h"
#include "agent/services/printing.h"
#include "agent/services/tools.h"
#include "agent/session/direct.h"
#include "agent/session/remote_session.h"
#include "agent/session/screen.h"
#include "agent/session/screen_loop.h"

namespace vlm {

// The relay address of a session: an http(s) server address becomes ws(s), with the relay's
// path and the session identifier as it stands.
std::string wsURL(std::string_view server, std::string_view session);

// What a session is made of: each member makes one part the session then owns. realSessionParts
// gives this computer's; tests replace any of them with the fakes beside the interfaces
// (fake_screen.h, fake_video.h, fake_direct.h, fake_notices.h).
struct SessionParts {
  // Dials the relay at `url` with the ticket as bearer credential, within the session's dial limit,
  // with its read limit and its keep-alive.
  std::function<Result<std::unique_ptr<MessageChannel>>(const Context& ctx, const std::string& url,
                                                       const std::string& ticket)>
      dial;
  // Opens the screen source of a screen session.
  std::function<Result<std::unique_ptr<screen>>()> openScreen;
  // Makes the direct link of a screen session, its threads under the session's context; none where
  // there is none.
  std::function<std::shared_ptr<directLink>(const Context& session)> makeDirect;
  // Makes the video encoders of the screen loop.
  videoMaker encoders;
  // The codecs announced in "caps".
  std::function<std::vector<std::string>()> videoCodecs;
  // Runs the screen loop until it ends; its result is the session's. None: the real one.
  std::function<Error(remoteSession&)> screenLoop;
  // The dialogs in the person's session.
  std::shared_ptr<sessionNotices> notices;
  // Makes the call question and the on-call box of a screen session; none: no call can be put to
  // the person (every call is declined).
  std::function<std::shared_ptr<callDialogs>(const Context& ctx)> callBoxes;
  // The machine's readers, for the file server's volumes and the tools; must outlive the session.
  SysInfo* sys = nullptr;
  fileServerParts files;
  toolParts tools;
  // Opens the drawing layer of a screen session over an area; none: the `mac-ui overlay` process.
  annOpener drawing;
  // Where print to technician keeps its spool folder and its PDF-menu entry.
  printPlaces printing;
  // Opens the clipboard of a screen session (fake_pasteboard.h beside its interface); none: the
  // session has no clipboard sync.
  std::function<std::shared_ptr<pasteboard>()> clipboard;
};

// Runs one session from start to end with `parts`; see runHelper.
Error runSession(const Context& ctx, const helperSpec& spec, SessionParts parts);

// The real parts of this computer's session process, timed by `clock`.
SessionParts realSessionParts(Clock& clock);

// Runs one session: nil when it ended normally (the viewer ended it, the relay closed, `ctx` was
// cancelled); an error when the screen source could not be opened, the relay could not be reached,
// or a picture could not be sent for another reason than the end of the session.
Error runHelper(const Context& ctx, const helperSpec& spec);

}  // namespace vlm
