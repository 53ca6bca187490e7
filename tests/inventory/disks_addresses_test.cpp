// Disks and addresses from the system readers.
#include <gtest/gtest.h>

#include "agent/base/fake_sysinfo.h"
#include "agent/inventory/mac_readers.h"

namespace vlm {
namespace {

// Builds a fake machine's mount table and runs disks() over it: mount() queues a partition and
// records its usage under the mount path, and read() hands the queue to the fake reader before
// calling disks(). Expected results follow the order in which the partitions were queued. The
// address tests at the end need no fixture; each fills the interface list of its own FakeSysInfo
// and checks what addresses() keeps.
class Disks : public ::testing::Test {
 protected:
  // path is copied into the partition, not moved, because the next statement still needs it as the
  // usage key. Used bytes come from total - free, 600 with the defaults; free must not exceed
  // total, since the subtraction is unsigned.
  void mount(std::string device, std::string path, std::string fs, std::uint64_t total = 1000,
             std::uint64_t free = 400) {
    parts.push_back({std::move(device), path, std::move(fs)});
    sys.usageByMount[path] = DiskUsage{total, free, total - free};
  }
  std::vector<Disk> read() {
    sys.partitionsResult = parts;
    return disks(sys);
  }

  FakeSysInfo sys;
  std::vector<Partition> parts;
};

TEST_F(Disks, ReportsRealVolumesWithTheirSizes) {
  mount("/dev/disk3s1s1", "/", "apfs", 494384795648, 201326592000);
  // The upper-case type must pass the filter and still come back unchanged. Together with "NFS"
  // and "TmpFS" in the skip test, this means case is ignored for matching but kept for reporting.
  mount("/dev/disk5s1", "/Volumes/Backup", "APFS", 2000, 1500);
  EXPECT_EQ(read(), (std::vector<Disk>{{"/", "apfs", 494384795648, 201326592000},
                                       {"/Volumes/Backup", "APFS", 2000, 1500}}))
      << "the file-system type is reported as the system names it";
}

TEST_F(Disks, TwoPartitionsOnOneDeviceAreReportedOnce) {
  mount("/dev/sda1", "/", "ext4");
  // The first mount listed for a device wins, so "/" is kept and the bind mount is dropped.
  mount("/dev/sda1", "/srv/bind", "ext4");
  auto got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mount, "/");
}

TEST_F(Disks, SkipsPseudoAndNetworkFileSystems) {
  // Each type gets its own device and path, so the one-per-device rule cannot be what removes it.
  // An empty type is skipped too.
  for (const char* fs : {"devfs", "tmpfs", "devtmpfs", "proc", "sysfs", "overlay", "squashfs", "autofs", "cdfs", "udf",
                         "iso9660", "efivarfs", "cgroup", "cgroup2", "nullfs", "fuse.portal", "smbfs", "nfs", "nfs4",
                         "cifs", "afpfs", "webdav", "9p", "fuse.sshfs", "NFS", "TmpFS", ""})
    mount(std::string("dev-") + fs, std::string("/mnt/") + fs, fs);
  mount("/dev/disk1", "/data", "hfs");
  auto got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mount, "/data");
}

TEST_F(Disks, SkipsTheSystemsOwnMountPoints) {
  // All have the type apfs, which is otherwise accepted, so only the mount point can exclude them.
  for (const char* m : {"/System/Volumes/Data", "/System/Volumes/VM", "/Volumes/Recovery", "/snap/core/1", "/boot",
                        "/boot/efi", "/private/var/vm"})
    mount(std::string("dev:") + m, m, "apfs");
  // The near misses must stay. A plain prefix test for "/Volumes/Recovery" would also drop
  // "/Volumes/Recovery Stick", and "/System/Volumes" is only the parent of skipped mounts.
  mount("dev:/Volumes/Recovery Stick", "/Volumes/Recovery Stick", "msdos");
  mount("dev:/System/Volumes", "/System/Volumes", "apfs");
  auto got = read();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].mount, "/Volumes/Recovery Stick");
  EXPECT_EQ(got[1].mount, "/System/Volumes");
}

TEST_F(Disks, SkipsUnreadableAndEmptyVolumes) {
  // The usage read succeeds here, but a total of 0 is enough to leave the volume out.
  mount("/dev/a", "/a", "ext4", 0, 0);
  parts.push_back({"/dev/b", "/b", "ext4"});  // no usage: the read fails
  mount("/dev/c", "/c", "ext4");
  auto got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mount, "/c");
}

TEST_F(Disks, ASkippedPartitionDoesNotClaimItsDevice) {
  // The mount-point filter has to run before the device is noted as seen. In the other order
  // "/boot" would claim /dev/sda1, "/" would be dropped as its duplicate and the result would be
  // empty.
  mount("/dev/sda1", "/boot", "ext4");
  mount("/dev/sda1", "/", "ext4");
  auto got = read();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mount, "/");
}

TEST_F(Disks, EmptyWhenPartitionsCannotBeListed) {
  // Set directly because read() would overwrite the failure with the empty parts list, and the
  // test would pass without reaching the error path.
  sys.partitionsResult = fail("no mounts");
  EXPECT_TRUE(disks(sys).empty());
}

NetInterface iface(std::string name, std::vector<std::string> flags, std::vector<std::string> addrs,
                   std::string mac) {
  NetInterface i;
  i.name = std::move(name);
  i.flags = std::move(flags);
  i.addrs = std::move(addrs);
  i.hardwareAddr = std::move(mac);
  return i;
}

TEST(Addresses, IPv4OfUpInterfacesAndTheFirstContributorsMAC) {
  FakeSysInfo sys;
  sys.interfacesResult = std::vector<NetInterface>{
      iface("lo0", {"up", "loopback", "running"}, {"127.0.0.1/8", "::1/128"}, ""),
      iface("en0", {"up", "broadcast"}, {"fe80::1c2b:3aff:fe4d:5e6f/64", "169.254.10.20/16"}, "aa:aa:aa:aa:aa:aa"),
      iface("en1", {"broadcast"}, {"10.9.9.9/24"}, "bb:bb:bb:bb:bb:bb"),
      iface("en2", {"up", "broadcast", "running"}, {"192.168.1.20/24", "2001:db8::5/64", "10.0.0.7/8"},
            "a4:83:e7:12:34:56"),
      iface("utun0", {"up", "pointtopoint"}, {"100.64.0.3/32", "127.0.0.2/8"}, ""),
  };
  Addresses a = addresses(sys);
  EXPECT_EQ(a.ips, (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "100.64.0.3"}));
  EXPECT_EQ(a.mac, "a4:83:e7:12:34:56") << "en0 gave only IPv6 and link-local addresses";
}

TEST(Addresses, AddressWithoutPrefixAndEmptyEntries) {
  FakeSysInfo sys;
  sys.interfacesResult = std::vector<NetInterface>{iface("en0", {"up"}, {"", "/24", "10.1.2.3"}, "")};
  Addresses a = addresses(sys);
  EXPECT_EQ(a.ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(a.mac, "");
}

TEST(Addresses, NothingWhenInterfacesCannotBeListed) {
  FakeSysInfo sys;
  sys.interfacesResult = fail("no interfaces");
  Addresses a = addresses(sys);
  EXPECT_TRUE(a.ips.empty());
  EXPECT_EQ(a.mac, "");
}

}  // namespace
}  // namespace vlm
