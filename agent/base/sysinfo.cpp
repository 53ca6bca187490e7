#include "agent/base/sysinfo.h"

#include <array>
#include <set>

#include "agent/lib/text.h"

namespace vlm {

namespace {

// File systems that are never disks: memory, pseudo, optical and network file systems.
constexpr std::array<std::string_view, 24> skippedFileSystems = {
    "devfs", "tmpfs",   "devtmpfs",    "proc", "sysfs", "overlay", "squashfs", "autofs",
    "cdfs",  "udf",     "iso9660",     "efivarfs", "cgroup", "cgroup2", "nullfs", "fuse.portal",
    "smbfs", "nfs",     "nfs4",        "cifs", "afpfs", "webdav", "9p", "fuse.sshfs"};

// The system's own volumes, recovery, snaps, boot and temporary space are not the user's disks.
bool excludedMount(std::string_view mount) {
  return mount.starts_with("/System/Volumes/") || mount == "/Volumes/Recovery" || mount.starts_with("/snap/") ||
         mount.starts_with("/boot") || mount.starts_with("/private/var/");
}

bool skippedFileSystem(std::string_view fsType) {
  std::string l = toLower(fsType);
  for (auto s : skippedFileSystems)
    if (l == s) return true;
  return false;
}

}  // namespace

std::vector<Disk> disks(SysInfo& sys) {
  std::vector<Disk> out;
  auto parts = sys.partitions(false);
  if (!parts) return out;
  std::set<std::string> seenDevices;
  for (const Partition& p : *parts) {
    if (p.fsType.empty() || skippedFileSystem(p.fsType)) continue;
    if (seenDevices.contains(p.device)) continue;
    if (excludedMount(p.mount)) continue;
    auto u = sys.usage(p.mount);
    if (!u || u->total == 0) continue;
    seenDevices.insert(p.device);
    out.push_back(Disk{p.mount, p.fsType, u->total, u->free});
  }
  return out;
}

}  // namespace vlm
