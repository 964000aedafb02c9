// The machine description from a fixture root laid out like /etc, /proc and /sys.

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/runtime/SystemInfo.h"
#include "tests/support/TempDir.h"

namespace Vel {
namespace {

// The cases fix the rounding: 4095 MiB goes up to 4096, an exact 4096 MiB stays, and 100 MiB goes
// up to 128, the next multiple of 32. One byte short of a MiB, like zero, gives 0 rather than 32,
// so a remainder below one whole MiB is dropped before rounding up.
TEST(SystemInfoTest, MemoryIsRoundedUpToMultiplesOf32MiB) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const struct {
        std::uint64_t bytes;
        std::uint32_t mb;
    } cases[] = {{4095 * kMiB, 4096}, {4096 * kMiB, 4096}, {100 * kMiB, 128}, {0, 0}, {kMiB - 1, 0}};
    // Streaming the byte count names the case that failed, since the loop alone would not say
    // which one.
    for (const auto& c : cases) EXPECT_EQ(RoundUpMemoryMB(c.bytes), c.mb) << c.bytes;
}

// The temporary directory stands in for the file system root, and each file written below it is
// one that CollectSystemInfoFrom reads relative to that root.
TEST(SystemInfoTest, ReadsTheMachineFromItsFiles) {
    Vel::Test::TempDir root("sysinfo");
    root.Write("etc/os-release",
               "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    // 4193280 kB is exactly 4095 MiB, which RoundUpMemoryMB lifts to 4096. The MemFree line has no
    // bearing on the total.
    root.Write("proc/meminfo", "MemTotal:        4193280 kB\nMemFree: 1 kB\n");
    // Two processor blocks separated by a blank line give two processor names, although both carry
    // the same model name.
    root.Write(
        "proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\n\nprocessor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n");
    root.Write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    root.Write("sys/class/drm/card0/device/vendor", "0x8086\n");
    root.Write("sys/class/drm/card0/device/device", "0x46a6\n");
    std::filesystem::create_directories(root / "sys/bus/pci/drivers/i915");
    // The driver is a symbolic link, and the expected driver name is the last component of its
    // target, i15 being the directory it points to.
    std::filesystem::create_symlink(root / "sys/bus/pci/drivers/i915", root / "sys/class/drm/card0/device/driver");
    root.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // Device 46a6 also appears under vendor 1002, so the lookup has to match the device inside the
    // 8086 block. The double-tab subsystem line must not be taken as a device. The description
    // joins the vendor name and the device name with one space.
    root.Write("usr/share/misc/pci.ids",
               "# comment\n1002  Advanced Micro Devices\n\t46a6  Not this one\n8086  Intel Corporation\n"
               "\t1234  Other\n\t46a6  Alder Lake-P GT2 & more\n\t\t1028 0b19  Subsystem\n");
    // The sound device name is the text after " - " on the first card line. The indented second
    // line is not part of it.
    root.Write("proc/asound/cards",
               " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0x1\n");
    // The sound driver version "k6.1.0-18-amd64." parses the same way as the kernel release and
    // gives 6.1.0.18.
    root.Write("proc/asound/version", "Advanced Linux Sound Architecture Driver Version k6.1.0-18-amd64.\n");

    const SystemInfo info = CollectSystemInfoFrom(root.Path().string());
    EXPECT_EQ(info.osName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info.osCode, 199u);
    EXPECT_EQ(RoundUpMemoryMB(info.totalPhysicalMemory), 4096u);
    EXPECT_EQ(info.processorNames.size(), 2u);
    EXPECT_EQ(info.adapter.vendorId, 0x8086u);
    EXPECT_EQ(info.adapter.deviceId, 0x46a6u);
    EXPECT_EQ(info.adapter.description, "Intel Corporation Alder Lake-P GT2 & more");
    EXPECT_EQ(info.graphicsDriver, "i915");
    EXPECT_EQ(info.graphicsDriverVersion.ToString(), "6.1.0.18");
    // No file in the fixture sets the DirectX version, so it stays all zeros.
    EXPECT_EQ(info.directXVersion.ToString(), "0.0.0.0");
    EXPECT_EQ(info.soundDeviceName, "HDA Intel PCH");
    EXPECT_EQ(info.soundDriverVersion.ToString(), "6.1.0.18");
}

// With no files at all, osName still falls back to "Linux", while every number and version stays
// at zero or null.
TEST(SystemInfoTest, AnEmptyRootLeavesEveryFieldEmpty) {
    Vel::Test::TempDir root("sysinfo");
    const SystemInfo info = CollectSystemInfoFrom(root.Path().string());
    EXPECT_EQ(info.osName, "Linux");
    EXPECT_EQ(info.osCode, 0u);
    EXPECT_EQ(info.totalPhysicalMemory, 0u);
    EXPECT_TRUE(info.adapter.description.empty());
    EXPECT_TRUE(info.graphicsDriverVersion.IsNull());
    EXPECT_TRUE(info.soundDeviceName.empty());
    EXPECT_TRUE(info.soundDriverVersion.IsNull());
}

// This test reads the real machine. GetSystemInfo hands back the same object before and after
// CollectSystemInfo, and a path that does not exist reports 0 free bytes rather than failing.
TEST(SystemInfoTest, ThisMachineIsCollectedOnce) {
    const SystemInfo* first = &GetSystemInfo();
    EXPECT_TRUE(CollectSystemInfo());
    EXPECT_EQ(first, &GetSystemInfo());
    EXPECT_GT(GetPhysicalMemoryMB(), 0u);
    EXPECT_GT(GetDiskFreeBytes("/"), 0u);
    EXPECT_EQ(GetDiskFreeBytes("/no/such/folder"), 0u);
}

}  // namespace
}  // namespace Vel
