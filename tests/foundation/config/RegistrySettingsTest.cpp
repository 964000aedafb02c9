// Settings in the per-hive text files: scopes, typed reads, the string bound, writes that keep
// what other writers stored, and the locked atomic rewrite.

#include "foundation/core/Exception.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SiteName.h"
#include "foundation/config/VelRegistryHandler.h"
#include "platform/LastError.h"
#include "platform/SettingsHive.h"
#include "platform/FileDurability.h"
#include "tests/support/HiveEnvironment.h"
#include "tests/support/SteppedDisk.h"
#include "tests/support/TempDir.h"

#include <errno.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using Vel::SettingScope;
using Vel::Test::ReadFile;

const std::string kRoot = "SOFTWARE\\Corvane\\Solvenda Frontier";

class RegistrySettingsTest : public ::testing::Test {
protected:
    // Resets the site name so that a test such as SettingsPathFollowsSiteName cannot leave "pro01"
    // in the paths of the tests that follow.
    void TearDown() override { Vel::SetSiteNameForTesting(""); }
    Vel::Test::HiveEnvironment env;
};

// The site name takes the place of the "Solvenda Frontier" segment. An empty section yields the
// product key itself, with no trailing separator.
TEST_F(RegistrySettingsTest, SettingsPathFollowsSiteName) {
    EXPECT_EQ(Vel::GetSettingsRegistryPath("Connection"), kRoot + "\\Connection");
    EXPECT_EQ(Vel::GetSettingsRegistryPath(""), kRoot);
    Vel::SetSiteNameForTesting("pro01");
    EXPECT_EQ(Vel::GetSettingsRegistryPath("Language"), "SOFTWARE\\Corvane\\pro01\\Language");
}

// UserThenMachine reads the user hive first and falls back to the machine hive, and it writes to
// the user hive. CurrentUser never falls back, so it returns the default 1000 while only the
// machine holds 250.
TEST_F(RegistrySettingsTest, ScopeTwoFallsBackToMachineAndScopeZeroDoesNot) {
    Vel::WriteSettingInt("Connection", "Bandwidth", 250, SettingScope::LocalMachine);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::UserThenMachine), 250);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::CurrentUser), 1000);

    Vel::WriteSettingInt("Connection", "Bandwidth", 40, SettingScope::UserThenMachine);  // goes to the user
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::CurrentUser), 40);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::LocalMachine), 250);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::UserThenMachine), 40);

    // The value name "anything" was never written, yet the call returns true. Only the presence of
    // the Connection key in the user hive decides the result.
    EXPECT_TRUE(Vel::RegistrySettingsKeyExists("Connection", "anything", SettingScope::CurrentUser));
    EXPECT_FALSE(Vel::RegistrySettingsKeyExists("Display", "SafeMode", SettingScope::CurrentUser));
}

// A first argument of true addresses the machine hive. PublicUsersDataParentFolder is read from
// the product key itself, with no section, and an absent DownloadPassword yields the ReadOr
// fallback.
TEST_F(RegistrySettingsTest, SectionlessSettingLivesOnTheProductKeyOfTheMachine) {
    Vel::VelRegistryHandler(true, kRoot).SetString("PublicUsersDataParentFolder", "/srv/solvenda/");
    EXPECT_EQ(Vel::Settings::PublicUsersDataParentFolder.Read(), "/srv/solvenda/");
    EXPECT_EQ(Vel::Settings::DownloadPassword.ReadOr("fallback"), "fallback");
}

// The stored DWORD is taken as a signed 32-bit value and is true only above zero. 0xFFFFFFFF is -1
// and so reads false, while 0x7FFFFFFF is the largest positive value and reads true.
TEST_F(RegistrySettingsTest, BoolReadsSignedValueAboveZero) {
    struct Case {
        std::uint32_t stored;
        bool expected;
    } cases[] = {{0, false}, {1, true}, {2, true}, {0xFFFFFFFFu, false}, {0x7FFFFFFFu, true}};
    Vel::VelRegistryHandler handler(false, kRoot + "\\Display");
    for (const auto& c : cases) {
        ASSERT_TRUE(handler.SetDWORD("SafeMode", c.stored));
        // The default passed is the opposite of the expected result, so a pass proves the stored
        // value was read and the default was not returned.
        EXPECT_EQ(Vel::ReadSettingBool("Display", "SafeMode", !c.expected, SettingScope::CurrentUser), c.expected)
            << c.stored;
    }
    Vel::WriteSettingBool("Display", "WindowMode", true, SettingScope::CurrentUser);
    // Starts at 7 so that a GetDWORD which left raw untouched could not pass. WriteSettingBool
    // must store true as exactly 1.
    std::uint32_t raw = 7;
    ASSERT_TRUE(handler.GetDWORD("WindowMode", raw));
    EXPECT_EQ(raw, 1u);
}

TEST_F(RegistrySettingsTest, StringOfMoreThan4096BytesReadsAsAbsent) {
    const std::string whole(4095, 'x');  // 4096 bytes with its terminator
    Vel::WriteRegistrySettingString("UserInfo", "LastVisitedPlanet", whole, SettingScope::CurrentUser);
    EXPECT_EQ(Vel::ReadRegistrySettingString("UserInfo", "LastVisitedPlanet", "d", SettingScope::CurrentUser), whole);

    // 4096 characters plus the terminator is 4097 bytes, one past the bound. The read then yields
    // the default "d" rather than cut-off text.
    Vel::WriteRegistrySettingString("UserInfo", "LastVisitedPlanet", whole + "y", SettingScope::CurrentUser);
    EXPECT_EQ(Vel::ReadRegistrySettingString("UserInfo", "LastVisitedPlanet", "d", SettingScope::CurrentUser), "d");
}

TEST_F(RegistrySettingsTest, StringReadIsBoundedByStoredBytesAndTypeIsNotChecked) {
    // A value without terminator (written by someone else) and a DWORD read as text.
    env.Dir().Write("user/settings.reg", "[" + kRoot +
                                             "\\UserInfo]\n"
                                             "\"Raw\"=hex(1):41,42,43\n"
                                             "\"Num\"=dword:00000041\n"
                                             "\"Big\"=hex:01,02,03,04,05\n");
    // A first argument of false addresses the user hive, which the hand-written text above just
    // filled.
    Vel::VelRegistryHandler handler(false, kRoot + "\\UserInfo");
    std::string text;
    // The string value has no terminator, so the read is bounded by the three stored bytes and
    // gives "ABC".
    ASSERT_TRUE(handler.GetString("Raw", text));
    EXPECT_EQ(text, "ABC");
    // The lowercase "num" finds "Num". The DWORD's bytes 41,00,00,00, read as text, give "A".
    ASSERT_TRUE(handler.GetString("num", text));
    EXPECT_EQ(text, "A");
    std::uint32_t v = 9;
    // Five bytes are too many for a DWORD. The read fails and leaves v at its earlier 9.
    EXPECT_FALSE(handler.GetDWORD("Big", v));
    EXPECT_EQ(v, 9u);
    // Three stored bytes are accepted. The bytes 41,42,43 assemble little-endian into 0x434241,
    // with the missing high byte taken as zero.
    ASSERT_TRUE(handler.GetDWORD("Raw", v));
    EXPECT_EQ(v, 0x434241u);
}

TEST_F(RegistrySettingsTest, NamesIgnoreCaseKeepTheirCaseAndListInFileOrder) {
    // The section is spelled three ways and the value name two ways. All three writes land in one
    // key, and the third overwrites the first while the name keeps its first spelling.
    Vel::WriteSettingInt("UserInfo", "LastPartnerViewID", 3, SettingScope::CurrentUser);
    Vel::WriteRegistrySettingString("userinfo", "LastVisitedTimestamp", "t", SettingScope::CurrentUser);
    Vel::WriteSettingInt("USERINFO", "lastpartnerviewid", 4, SettingScope::CurrentUser);
    EXPECT_EQ(Vel::GetSettingValueNames("UserInfo", SettingScope::CurrentUser),
              (std::vector<std::string>{"LastPartnerViewID", "LastVisitedTimestamp"}));
    EXPECT_EQ(Vel::ReadSettingInt("UserInfo", "LastPartnerViewID", 0, SettingScope::CurrentUser), 4);
    // Listing the names of a key that does not exist throws, rather than returning an empty list.
    EXPECT_THROW(Vel::GetSettingValueNames("Nowhere", SettingScope::CurrentUser), Vel::Exception);

    // A user hive created by a write gets mode 0600, whatever the process umask is.
    struct stat st {};
    ASSERT_EQ(::stat(env.UserHive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user hive holds the download password
}

TEST_F(RegistrySettingsTest, WriteKeepsValuesItDoesNotKnowAndEmptyKeys) {
    // This hand-written file holds a value type the settings layer never writes, an escaped
    // string, and a key with no values. The write to Connection must carry all of them over.
    env.Dir().Write("user/settings.reg",
                    "; edited by hand\n"
                    "[SOFTWARE\\Corvane\\Solvenda Frontier\\Client]\n"
                    "\"Gamma\"=hex(b):01,00,00,00,00,00,00,00\n"
                    "\"Quote\"=\"a \\\"b\\\"\\\\c\\n\"\n"
                    "[SOFTWARE\\Corvane\\Empty]\n");
    Vel::WriteSettingInt("Connection", "DownloadThreadCount", 6, SettingScope::CurrentUser);

    auto doc = Vel::Platform::ParseHive(ReadFile(env.UserHive()));
    ASSERT_TRUE(doc);
    const auto* client = doc->FindKey(kRoot + "\\Client");
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->values.size(), 2u);
    // The type hex(b) survives as the number 0xB, and its eight bytes survive unchanged.
    EXPECT_EQ(client->values[0].type, 0xBu);
    EXPECT_EQ(client->values[0].data, std::string("\x01\0\0\0\0\0\0\0", 8));
    // The escapes are decoded on parse, and a quoted string is stored with a terminating NUL,
    // which makes 9 bytes from 8 characters.
    EXPECT_EQ(client->values[1].data, std::string("a \"b\"\\c\n\0", 9));
    EXPECT_TRUE(Vel::VelRegistryHandler(false, "SOFTWARE\\Corvane\\Empty").KeyExists());
    // A parent of a stored key exists too, and the path match ignores case.
    EXPECT_TRUE(Vel::VelRegistryHandler(false, "software\\corvane").KeyExists());
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "DownloadThreadCount", 12, SettingScope::CurrentUser), 6);
}

TEST_F(RegistrySettingsTest, UnparsableFileIsLeftAsItIs) {
    // The single line "not a setting" makes the whole file unparsable, so even the well-formed
    // Bandwidth value above it is not read.
    const std::string broken = "[" + kRoot + "\\Connection]\n\"Bandwidth\"=dword:12\nnot a setting\n";
    env.Dir().Write("user/settings.reg", broken);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::CurrentUser), 1000);
    // A write refuses to rewrite a file it could not parse. It throws, and the bytes on disk stay
    // exactly as they were.
    EXPECT_THROW(Vel::WriteSettingInt("Connection", "Bandwidth", 5, SettingScope::CurrentUser), Vel::Exception);
    EXPECT_EQ(ReadFile(env.UserHive()), broken);
}

TEST_F(RegistrySettingsTest, KeyPathWithAControlCharacterIsRefusedAndTheFileKept) {
    // Value names are escaped in the file, key paths are not: such a path would make the whole
    // file unreadable, and every later write would fail.
    Vel::WriteSettingInt("Connection", "Bandwidth", 5, SettingScope::CurrentUser);
    const std::string before = ReadFile(env.UserHive());
    Vel::Platform::SettingsHive hive(env.UserHive(), true);
    // Each entry holds a control character, a NUL or DEL. The last entry would also close the key
    // header and open a new one.
    const std::string bad[] = {"A\nB", "A\rB", std::string("A\0B", 3), "A\x01", "\x7f", "A\tB", "x]\n[y"};
    for (const auto& part : bad) {
        SCOPED_TRACE(::testing::PrintToString(part));
        // Clearing the last error first proves that the EINVAL comes from this SetValue call.
        Vel::Platform::SetLastError(0);
        EXPECT_FALSE(hive.SetValue(kRoot + "\\" + part, "v", Vel::Platform::kHiveTypeDword, std::string(4, '\0')));
        EXPECT_EQ(Vel::Platform::GetLastError(), unsigned{EINVAL});
        EXPECT_EQ(ReadFile(env.UserHive()), before);
    }
    // The same refusal surfaces through the settings layer as an exception, and nothing reaches
    // the file.
    EXPECT_THROW(Vel::WriteSettingInt("Bad\nSection", "Bandwidth", 6, SettingScope::CurrentUser), Vel::Exception);
    EXPECT_THROW(Vel::WriteRegistrySettingString("Bad\rSection", "UserName", "x", SettingScope::CurrentUser),
                 Vel::Exception);
    EXPECT_EQ(ReadFile(env.UserHive()), before);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::CurrentUser), 5);
    // After the refused writes, an ordinary write still succeeds and is read back.
    Vel::WriteSettingInt("Connection", "Bandwidth", 7, SettingScope::CurrentUser);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 1000, SettingScope::CurrentUser), 7);
}

TEST(SettingsHiveFormatTest, RejectsMalformedLines) {
    const char* bad[] = {
        "\"orphan\"=dword:1\n",             // value before any key
        "[K]\n\"a\"=dword:123456789\n",     // more than 8 digits
        "[K]\n\"a\"=dword:\n",              // no digits
        "[K]\n\"a\"=\"unterminated\n",      // open quote
        "[K]\n\"a\"=\"bad \\q escape\"\n",  // unknown escape
        "[K]\n\"a\"=hex:1,2\n",             // single digits
        "[K]\n\"a\"=sz:text\n",             // unknown form
        "[K\n",                             // no closing bracket
        "[]\n",                             // empty key
        "[K]\na=dword:1\n",                 // name without quotes
    };
    // Any one bad line makes ParseHive return an empty result; no partial document is returned.
    for (const char* text : bad) EXPECT_FALSE(Vel::Platform::ParseHive(text)) << text;
    // These forms are accepted: blank lines, ';' and '#' comments, CRLF line ends, spaces around
    // the brackets and the '=', an empty name with an empty string, and hex: with no bytes. That
    // gives one key with two values.
    auto ok = Vel::Platform::ParseHive("\n  ; note\r\n# note\n [K] \r\n \"\" = \"\" \n\"b\"=hex:\n");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->keys.size(), 1u);
    EXPECT_EQ(ok->keys[0].values.size(), 2u);
}

TEST(SettingsHiveFormatTest, SerializedFormRoundTrips) {
    Vel::Platform::HiveDocument doc;
    // The value name holds a control character and a tab, and the data holds DEL, CR and NUL. All
    // of them must survive serialisation and parsing.
    doc.SetValue("A\\B", {"ctl\x01\t", Vel::Platform::kHiveTypeString, std::string("x\x7f\r\0", 4)});
    doc.SetValue("A\\B", {"n", Vel::Platform::kHiveTypeDword, std::string("\x0c\0\0\x80", 4)});
    doc.SetValue("A\\B", {"embedded", Vel::Platform::kHiveTypeString, std::string("a\0b\0", 4)});
    doc.SetValue("C", {"short", Vel::Platform::kHiveTypeDword, "\x01"});
    std::string text = Vel::Platform::SerializeHive(doc);
    // A DWORD is written as eight hex digits read little-endian. The bytes 0c,00,00,80 become
    // 8000000c.
    EXPECT_NE(text.find("\"n\"=dword:8000000c"), std::string::npos) << text;
    auto back = Vel::Platform::ParseHive(text);
    ASSERT_TRUE(back);
    // Serialising the parsed document again reproduces the text byte for byte. Keys and values
    // keep the order in which they were set.
    EXPECT_EQ(Vel::Platform::SerializeHive(*back), text);
    ASSERT_EQ(back->keys.size(), 2u);
    EXPECT_EQ(back->keys[0].values[0].name, "ctl\x01\t");
    EXPECT_EQ(back->keys[0].values[0].data, std::string("x\x7f\r\0", 4));
    EXPECT_EQ(back->keys[0].values[2].data, std::string("a\0b\0", 4));
    // A one-byte DWORD is kept at its stored length rather than padded to four bytes.
    EXPECT_EQ(back->keys[1].values[0].data, "\x01");
}

TEST_F(RegistrySettingsTest, WriteToReadOnlyMachineHiveFails) {
    Vel::WriteSettingInt("Connection", "Bandwidth", 1, SettingScope::LocalMachine);
    // The folder holding the machine hive becomes read-only, so a rewrite cannot create its
    // temporary file or rename it there.
    ASSERT_EQ(::chmod(env.MachineHive().parent_path().c_str(), 0555), 0);
    // Lets the child, running as uid 65534, reach the folder inside the temporary directory.
    ASSERT_EQ(::chmod(env.Dir().Path().c_str(), 0755), 0);
    // root writes anywhere, so the write is tried by an unprivileged child in that case.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 3 means the child could not drop privileges, 0 means the write threw as it
        // should, and 1 means the write went through.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            Vel::WriteSettingInt("Connection", "Bandwidth", 2, SettingScope::LocalMachine);
        } catch (const Vel::Exception&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(env.MachineHive().parent_path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The failed write left the earlier value 1 in place.
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 0, SettingScope::LocalMachine), 1);
}

// A user settings file its owner made read-only is refused, not replaced through its folder.
TEST_F(RegistrySettingsTest, WriteToAReadOnlyUserHiveFileFailsAndKeepsIt) {
    // This first write also creates the ".lock" file next to the hive; the chown loop below needs
    // it to exist.
    Vel::WriteSettingInt("Connection", "Bandwidth", 1, SettingScope::CurrentUser);
    const auto hive = env.UserHive();
    ASSERT_EQ(::chmod(env.Dir().Path().c_str(), 0755), 0);
    // The child will drop to uid 65534. Once the folder, file and lock belong to that uid, only
    // the file's own 0444 mode stands in the way, while its folder stays writable.
    if (::geteuid() == 0) {  // root writes anything: the folder, file and lock become an unprivileged user's
        for (const auto& path : {hive.parent_path(), hive, std::filesystem::path(hive.string() + ".lock")})
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    }
    ASSERT_EQ(::chmod(hive.c_str(), 0444), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        try {
            Vel::WriteSettingInt("Connection", "Bandwidth", 2, SettingScope::CurrentUser);
        } catch (const Vel::Exception&) {
            ::_exit(Vel::Platform::GetLastError() == EACCES ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Vel::ReadSettingInt("Connection", "Bandwidth", 0, SettingScope::CurrentUser), 1);
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    // The refused write did not touch the file's mode.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Run as root for a player (the elevated updater), a rewrite leaves the player's hive and its
// lock the player's, with the hive's mode; a new hive takes its folder's owner. The temporary
// file is made afresh, never written through a link another user left at its name.
TEST_F(RegistrySettingsTest, ARewriteAsRootKeepsTheOwnerAndModeOfTheFileAndItsLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "owning files as another user needs root";
    constexpr uid_t kUid = 12345;
    constexpr gid_t kGid = 12346;
    struct Case {
        const char* name;
        bool exists;
        bool privateFile;
        mode_t mode;
        mode_t expected;
        bool rootLockLeftBehind;
    };
    // Existing hives keep their mode. A new hive gets 0644. A private hive is forced back to 0600
    // even if someone widened it. In the second case the lock file is first created by root.
    const Case cases[] = {
        {"machine hive 0600", true, false, 0600, 0600, false},
        {"machine hive 0640, a root lock left behind", true, false, 0640, 0640, true},
        {"new machine hive in the player's folder", false, false, 0, 0644, false},
        {"user hive made 0644 by hand", true, true, 0644, 0600, false},
    };
    const std::filesystem::path victim = env.Dir().Write("victim", "victim");
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, owned by the player, so the cases cannot see each other's
        // hive or lock.
        const std::filesystem::path folder = env.Dir() / ("player" + std::to_string(i++));
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), kUid, kGid), 0);
        const std::filesystem::path file = folder / "settings.reg";
        if (c.exists) {
            env.Dir().Write(file.lexically_relative(env.Dir().Path()).string(),
                            "[" + kRoot + "]\n\"Old\"=dword:00000001\n");
            ASSERT_EQ(::chown(file.c_str(), kUid, kGid), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        }
        if (c.rootLockLeftBehind) env.Dir().Write(file.lexically_relative(env.Dir().Path()).string() + ".lock", "");
        // A link at the temporary file's name points to a root-owned file. The write must remove
        // the link or replace it, and leave its target untouched.
        std::filesystem::create_symlink(victim, file.string() + ".tmp");

        ASSERT_TRUE(Vel::Platform::SettingsHive(file, c.privateFile)
                        .SetValue(kRoot, "New", Vel::Platform::kHiveTypeDword, std::string("\x02\0\0\0", 4)));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kGid);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        ASSERT_EQ(::stat((file.string() + ".lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kGid);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.string() + ".tmp")));
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadFile(victim), "victim");
        const auto value = Vel::Platform::SettingsHive(file, c.privateFile).GetValue(kRoot, "New");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->data, std::string("\x02\0\0\0", 4));
        // "Old" survives only where a hive existed before, which shows the rewrite builds on the
        // file's current contents.
        EXPECT_EQ(Vel::Platform::SettingsHive(file, c.privateFile).GetValue(kRoot, "Old").has_value(), c.exists);
    }

    // Not root, an owner that cannot be kept is no error: a player's write to a hive that root
    // made in the player's folder goes through, and the file is the player's from then on.
    const std::filesystem::path shared = env.Dir().Write("shared/settings.reg", "[" + kRoot + "]\n");
    // Anyone may write in this folder, so the unprivileged child can create the temporary file and
    // rename it over the root-owned hive.
    ASSERT_EQ(::chmod(shared.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(env.Dir().Path().c_str(), 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child exits with 3 if it cannot drop privileges, 0 if SetValue succeeds, and 1 if it
        // fails.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(Vel::Platform::SettingsHive(shared, false)
                        .SetValue(kRoot, "New", Vel::Platform::kHiveTypeDword, std::string(4, '\0'))
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    // The owner could not be kept, so the file now belongs to the writer. Its mode ends up as
    // 0644.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Each child writes 40 values to its own section, each value being i*10+c; for example, child 1's
// V3 holds 31. Every value from both children must be present afterwards, so neither process's
// rewrite may drop the other's writes.
TEST_F(RegistrySettingsTest, TwoProcessesWritingAtOnceBothKeepTheirValues) {
    constexpr int kWrites = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            try {
                for (int i = 0; i < kWrites; ++i)
                    Vel::WriteSettingInt("P" + std::to_string(c), "V" + std::to_string(i), i * 10 + c,
                                         SettingScope::CurrentUser);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(
                Vel::ReadSettingInt("P" + std::to_string(c), "V" + std::to_string(i), -1, SettingScope::CurrentUser),
                i * 10 + c);
}

}  // namespace

namespace {

TEST(SettingsHivePathTest, EnvironmentSelectsTheHiveFiles) {
    Vel::Test::HiveEnvironment env;  // restores the variables afterwards
    const char* oldXdg = ::getenv("XDG_CONFIG_HOME");
    // The text is copied because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = ::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    EXPECT_EQ(Vel::Platform::SettingsHive::UserHivePath(), env.UserHive());
    EXPECT_EQ(Vel::Platform::SettingsHive::MachineHivePath(), env.MachineHive());
    ::unsetenv("TRAILSTARTER_USER_HIVE");
    ::unsetenv("TRAILSTARTER_MACHINE_HIVE");
    ::setenv("HOME", "/home/player", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(Vel::Platform::SettingsHive::UserHivePath(), "/cfg/Corvane/settings.reg");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(Vel::Platform::SettingsHive::UserHivePath(), "/home/player/.config/Corvane/settings.reg");
    EXPECT_EQ(Vel::Platform::SettingsHive::MachineHivePath(), "/etc/Corvane/settings.reg");

    // Separates an unset variable from an empty one, so each variable is restored to exactly its
    // earlier state.
    auto restore = [](const char* name, const char* old, const std::string& saved) {
        if (old != nullptr)
            ::setenv(name, saved.c_str(), 1);
        else
            ::unsetenv(name);
    };
    restore("XDG_CONFIG_HOME", oldXdg, savedXdg);
    restore("HOME", oldHome, savedHome);
}

}  // namespace

namespace {

using Vel::Platform::SettingsHive;
using Vel::Test::SteppedDisk;

const std::string kHiveKey = "SOFTWARE\\Corvane\\Solvenda Frontier\\Connection";
constexpr std::uint32_t kBinary = 3;

bool StoreTurn(SettingsHive& hive, char turn) { return hive.SetValue(kHiveKey, "Turn", kBinary, std::string(1, turn)); }

// Returns '?' when the value is missing or is not one byte long, so an absent or damaged value
// never matches 'a', 'c' or 'd'.
char StoredTurn(const SettingsHive& hive) {
    const auto value = hive.GetValue(kHiveKey, "Turn");
    return value && value->data.size() == 1 ? value->data[0] : '?';
}

// The rewrite's steps go through the durability seam: the temporary's bytes and its sync, the
// rename over the file, the folder's sync. A kill after any one leaves the old file or the new,
// and a kill's leftover temporary does not stop the next write.
TEST(SettingsHiveDurability, AKillAtAnyStepOfARewriteLeavesTheOldFileOrTheNew) {
    Vel::Test::TempDir dir("hivekill");
    const std::filesystem::path file = dir.Path() / "settings.reg";
    // The first write creates the file, so the file always exists when the kill loop runs.
    SettingsHive hive(file, true);
    ASSERT_TRUE(StoreTurn(hive, 'a'));
    const std::string before = ReadFile(file);

    SteppedDisk whole;
    {
        Vel::Platform::ScopedFileDurability counting(whole);
        ASSERT_TRUE(StoreTurn(hive, 'b'));
    }
    // A clean run counts its steps: the write or writes, the temporary's sync, the rename, and the
    // folder's sync. Those counts decide where each kill lands.
    EXPECT_EQ(whole.Steps(SteppedDisk::kSync), 2);
    EXPECT_EQ(whole.Steps(SteppedDisk::kRename), 1);
    ASSERT_GE(whole.Steps(SteppedDisk::kWrite), 1);

    for (int killAfter = 1; killAfter <= whole.Steps(); ++killAfter) {
        // Each round starts again from the file holding 'a'; otherwise the 'd' written in the
        // previous round would remain.
        dir.Write("settings.reg", before);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SettingsHive writer(file, true);
            SteppedDisk killer;
            killer.KillAfter(killAfter);
            Vel::Platform::ScopedFileDurability killing(killer);
            StoreTurn(writer, 'c');
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Checks that the child really was killed at the chosen step, and did not run the whole
        // write and reach _exit(0).
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << killAfter;
        const char turn = StoredTurn(SettingsHive(file, true));
        // The last two steps are the rename and the folder sync. With a single write, Steps() is
        // 4, so kills after steps 3 and 4 leave 'c' and kills after steps 1 and 2 leave 'a'.
        const bool renamed = killAfter > whole.Steps() - 2;  // killed after the rename or the folder's sync
        EXPECT_EQ(turn, renamed ? 'c' : 'a') << "step " << killAfter;

        SettingsHive next(file, true);
        // A temporary file left by the killed child must not block this write.
        EXPECT_TRUE(StoreTurn(next, 'd')) << "step " << killAfter;
        EXPECT_EQ(StoredTurn(SettingsHive(file, true)), 'd');
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "settings.reg.tmp")) << "step " << killAfter;
        // Stops at the first failing step, so a single fault does not repeat its failures for
        // every later step.
        if (HasFailure()) return;
    }
}

// A disk that fails one kind of step with an error.
class FailingDisk : public Vel::Platform::FileDurability {
public:
    FailingDisk(SteppedDisk::Kind kind, int error) : kind_(kind), error_(error) {}
    ssize_t Write(int fd, const void* data, size_t length) override {
        return kind_ == SteppedDisk::kWrite ? Fail<ssize_t>() : FileDurability::Write(fd, data, length);
    }
    int Sync(int fd) override { return kind_ == SteppedDisk::kSync ? Fail<int>() : FileDurability::Sync(fd); }
    int RenameAt(int fromFolder, const char* from, int toFolder, const char* to) override {
        return kind_ == SteppedDisk::kRename ? Fail<int>() : FileDurability::RenameAt(fromFolder, from, toFolder, to);
    }

private:
    template <typename T>
    T Fail() {
        errno = error_;
        return -1;
    }
    SteppedDisk::Kind kind_;
    int error_;
};

TEST(SettingsHiveDurability, AFailedStepKeepsTheFileAndLeavesNoTemporary) {
    const struct {
        SteppedDisk::Kind kind;
        int error;
    } cases[] = {{SteppedDisk::kWrite, ENOSPC}, {SteppedDisk::kSync, EIO}, {SteppedDisk::kRename, EXDEV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Vel::Test::TempDir dir("hivefail");
        const std::filesystem::path file = dir.Path() / "settings.reg";
        SettingsHive hive(file, true);
        ASSERT_TRUE(StoreTurn(hive, 'a'));
        {
            // The failing disk is installed only inside this block, so the checks after it read
            // through the real disk.
            FailingDisk failing(c.kind, c.error);
            Vel::Platform::ScopedFileDurability installed(failing);
            EXPECT_FALSE(StoreTurn(hive, 'b'));
            EXPECT_EQ(Vel::Platform::GetLastError(), static_cast<unsigned>(c.error));
        }
        // The failed rewrite left the old 'a' in place and removed its temporary file.
        EXPECT_EQ(StoredTurn(SettingsHive(file, true)), 'a');
        EXPECT_FALSE(std::filesystem::exists(dir.Path() / "settings.reg.tmp"));
    }
}

}  // namespace
