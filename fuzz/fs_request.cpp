// The file server under hostile requests and frames: each input is a few lines, each line one
// message of the viewer (a request, an upload frame starting with byte 3, "A" + 4 bytes for an
// acknowledgement, "C" + 4 bytes for a cancel). The server runs on a scratch folder: every absolute
// path a request names is moved below it, so the run may create, copy and delete freely. Nothing
// may crash, hang or leak, a request must read back as it was written, and nothing may appear
// beside the scratch folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/lib/channel.h"
#include "agent/lib/json.h"
#include "agent/lib/workers.h"
#include "agent/services/channel_output.h"
#include "agent/services/files.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;
namespace stdfs = std::filesystem;

// The folder that holds the scratch folder, made once and removed when the run ends.
struct scratchBase {
  std::string path;
  scratchBase() {
    char tmpl[] = "/tmp/vellmor-fuzz-fs-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) vlm::fuzz::failed("mkdtemp", __FILE__, __LINE__);
    path = made;
  }
  ~scratchBase() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

const std::string& base() {
  static const scratchBase b;
  return b.path;
}

// An absolute path moved below `root`; others stay as they are, to be refused.
std::string below(const std::string& root, const std::string& p) {
  auto c = clean(p);
  if (!c) return p;
  return *c == "/" ? root : root + *c;
}

std::uint32_t idAt(std::string_view line) {
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < 4 && 1 + i < line.size(); ++i)
    id |= static_cast<std::uint32_t>(static_cast<unsigned char>(line[1 + i])) << (8 * i);
  return id;
}

// Removes the scratch tree, giving back the write bits that "attrib" may have taken.
void clear(const std::string& root) {
  std::error_code ec;
  stdfs::permissions(root, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
  }
  stdfs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);
  const std::string root = base() + "/root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/d").c_str(), 0755);

  Context ctx = Context::background();
  auto pair = makeChannelPair(1 << 20, 1 << 18);
  std::shared_ptr<MessageChannel> relay(std::move(pair.a));
  // The viewer reads everything, so no reply waits for room.
  std::thread viewer([&] {
    while (pair.b->read(ctx)) {
    }
  });
  {
    auto workers = std::make_shared<WorkerPool>(ctx, 8, 32);
    auto made = fileServer::make(fileServer::outputFor(std::make_shared<channelOutput>(relay)), workers,
                                 {.dropdir = {}, .volumes = [] { return std::vector<Disk>{}; }, .home = root});
    fileServer& server = *made;
    while (!in.empty()) {
      std::size_t end = in.find('\n');
      std::string_view line = in.substr(0, end);
      in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
      if (line.empty()) continue;
      if (line[0] == '\3') {
        server.chunk(line);
      } else if (line[0] == 'A') {
        server.ack(idAt(line));
      } else if (line[0] == 'C') {
        server.cancel(idAt(line));
      } else if (auto req = decodeFsReq(line)) {
        req->path = below(root, req->path);
        req->to = below(root, req->to);
        for (std::string& p : req->paths) p = below(root, p);
        std::string again = json::encode(*req);
        FUZZ_CHECK(decodeFsReq(again).has_value());
        server.receive(again);
      } else {
        server.receive(line);  // dropped
      }
    }
    // Every request has run to its end before the tree is looked at.
    server.close();
    (void)workers->stop(std::chrono::seconds(60));
  }
  relay->close();
  viewer.join();

  std::size_t beside = 0;
  for (const auto& e : stdfs::directory_iterator(base())) beside += e.path().filename() != "root";
  FUZZ_CHECK(beside == 0);
  clear(root);
  return 0;
}
