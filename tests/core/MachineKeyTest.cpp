/*
 * Checks how a machine key is derived from the serial of the disk that holds a data folder, or
 * from a fallback text, and how short texts are sealed under that key. The fixture builds a small
 * sysfs tree in a temporary root and passes that root to the calls, so results do not depend on
 * the real disk. Serial lookup is tested first, then the derived key, then the hexadecimal text
 * form, whose later tests use PlainDisk to get a known key. Fallback text, folder overrides and
 * configuration are process-wide, and TearDown restores them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/MachineKey.h"
#include "core/McryptReference.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using mcryptref::Bytes;
using mcryptref::FromHex;

namespace {

// D of the UTF-16LE bytes of "S3Z9NB0K123456A", of the built-in fallback
// text and of "Another fallback", computed independently with MD5/SHA-1.
const std::string kSerialKey = "ADAABA4D86292A48BB2AE46A043C800B40C92515F100FF98F5F9CA83DB237D8E";
const std::string kFallbackKey = "0CC089F6A95F56ED8EB10135502C6F248DBB309C4693BEC786C210F8A270BB68";
const std::string kOtherFallbackKey = "F4CF925D4A0DCFD29FF53B6D2BB3114C38B332EC49197C1E4D362EBEFFB3F5B0";

// One node of the fake tree. The path is relative to the root, and the path "DEV" stands for the
// data folder's device entry. A relative link target is resolved from the folder that holds the
// link.
struct Entry {
    char kind;  // 'f' file, 'l' symbolic link
    std::string path;
    std::string content;  // file bytes or link target
};

// A sysfs tree under a temporary root whose "dev/block" entry is the device
// of the temporary data folder.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / "sys";
        data = tmp / "data";
        fs::create_directories(root);
        fs::create_directories(data);
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        // For a data folder on device 8:1 this gives "dev/block/8:1". The numbers come from the
        // real file system, so they are read at run time and cannot be written into the trees.
        device = StrFormat("dev/block/%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
    }
    void TearDown() override {
        // An empty text brings the built-in fallback back.
        SetMachineKeyFallbackText(u"");
        platform::ClearKnownFolderOverrides();
        ResetConfigurationForTesting();
    }

    // Parent folders are created on demand and links may dangle, so a link can be listed before
    // its target. A name that already exists makes symlink fail, so a tree must be removed before
    // another is built over it. The assertion leaves only this method, not the test that called
    // it.
    void Build(const std::vector<Entry>& entries) {
        for (const auto& e : entries) {
            const std::string path = root + "/" + (e.path == "DEV" ? device : e.path);
            fs::create_directories(fs::path(path).parent_path());
            if (e.kind == 'f') {
                testsupport::WriteFile(path, e.content);
            } else {
                ASSERT_EQ(::symlink(e.content.c_str(), path.c_str()), 0) << path;
            }
        }
    }
    // The link sits in dev/block, so two steps up lead to the root and then to devices/disk0.
    void PlainDisk() { Build({{'l', "DEV", "../../devices/disk0"}, {'f', "devices/disk0/device/serial", "S3Z9NB0K123456A\n"}}); }

    // The output starts as "stale" so that a failed lookup must clear it: success and a non-empty
    // serial have to go together.
    std::string Serial() {
        std::u16string s = u"stale";
        const bool ok = GetVolumeDiskSerial(data, s, root);
        EXPECT_EQ(ok, !s.empty());
        return ok ? UnicodeToUTF8(s) : "(none)";
    }
    // Gives the key as 64 hexadecimal digits, to compare with the constants above. "(failed)"
    // cannot equal any of them.
    std::string MachineKey(const MachineKeySource& source) {
        uint8_t key[32];
        if (!DeriveMachineKey(key, source)) return "(failed)";
        return BytesToHexStringA(key, 32);
    }

    testsupport::TempDir tmp;
    std::string root, data, device;
};

}  // namespace

TEST_F(FakeSysfs, DiskSerialThroughTheLayers) {
    // The length 4 keeps the NUL bytes of the page header. Its last byte, 0x14, is 20, the size of
    // the text that follows: two spaces, fifteen characters and three spaces.
    const std::string vpd = std::string("\x00\x80\x00\x14", 4) + "  WD-WCC4E1234567   ";
    // Each tree pins one rule of the lookup. A partition leads to its parent folder, and a layered
    // device leads to its slaves, where sda wins over sdb although sdb is listed first. In the
    // looping tree dm-0 has a serial file of its own, yet the answer is none. Literals such as
    // "AB\x01" "CD" are split because a hex escape would otherwise swallow the letters after it.
    struct Case {
        const char* name;
        std::vector<Entry> tree;
        std::string want;
    } cases[] = {
        {"controller serial, trimmed",
         {{'l', "DEV", "../../devices/nvme0n1"}, {'f', "devices/nvme0n1/device/serial", "  S3Z9NB0K123456A  \n"}},
         "S3Z9NB0K123456A"},
        {"partition to its disk",
         {{'l', "DEV", "../../devices/vda/vda1"},
          {'f', "devices/vda/vda1/partition", "1\n"},
          {'f', "devices/vda/serial", "1046636212134215"}},
         "1046636212134215"},
        {"device-mapper over a partition, unit serial page",
         {{'l', "DEV", "../../devices/virtual/block/dm-0"},
          {'l', "devices/virtual/block/dm-0/slaves/sda2", "../../../../scsi/sda/sda2"},
          {'f', "devices/scsi/sda/sda2/partition", "2\n"},
          {'f', "devices/scsi/sda/device/vpd_pg80", vpd}},
         "WD-WCC4E1234567"},
        {"two layers, first member by name",
         {{'l', "DEV", "../../devices/virtual/block/dm-1"},
          {'l', "devices/virtual/block/dm-1/slaves/md0", "../../md0"},
          {'l', "devices/virtual/block/md0/slaves/sdb", "../../../../scsi/sdb"},
          {'l', "devices/virtual/block/md0/slaves/sda", "../../../../scsi/sda"},
          {'f', "devices/scsi/sdb/wwid", "naa.5000c500ffffffff\n"},
          {'f', "devices/scsi/sda/wwid", "naa.5000c500a1b2c3d4\n"}},
         "naa.5000c500a1b2c3d4"},
        {"scsi identifier only",
         {{'l', "DEV", "../../devices/sdc"}, {'f', "devices/sdc/device/wwid", "t10.ATA     QEMU HARDDISK\n"}},
         "t10.ATA     QEMU HARDDISK"},
        {"control character skips to the next source",
         {{'l', "DEV", "../../devices/sdd"},
          {'f', "devices/sdd/device/serial", "AB\x01" "CD"},
          {'f', "devices/sdd/wwid", "eui.0025388b91c3a4f1"}},
         "eui.0025388b91c3a4f1"},
        {"page of another code",
         {{'l', "DEV", "../../devices/sde"}, {'f', "devices/sde/device/vpd_pg80", std::string("\x00\x83\x00\x04" "ABCD", 8)}},
         "(none)"},
        {"blank serial", {{'l', "DEV", "../../devices/sdf"}, {'f', "devices/sdf/device/serial", "   \n"}}, "(none)"},
        {"no serial at all", {{'l', "DEV", "../../devices/loop0"}, {'f', "devices/loop0/size", "0\n"}}, "(none)"},
        {"no entry for the device", {{'f', "devices/sdg/serial", "X"}}, "(none)"},
        {"layers that loop",
         {{'l', "DEV", "../../devices/virtual/block/dm-0"},
          {'l', "devices/virtual/block/dm-0/slaves/dm-1", "../../dm-1"},
          {'l', "devices/virtual/block/dm-1/slaves/dm-0", "../../dm-0"},
          {'f', "devices/virtual/block/dm-0/serial", "LOOP"}},
         "(none)"},
    };
    for (const auto& c : cases) {
        // Starts from an empty tree: a leftover serial could answer for the next case, and the old
        // DEV link would make symlink fail. The data folder lies outside the root, so its device
        // number stays valid.
        fs::remove_all(root);
        fs::create_directories(root);
        Build(c.tree);
        EXPECT_EQ(Serial(), c.want) << c.name;
    }
}

TEST_F(FakeSysfs, FolderNotYetCreatedUsesItsParentsDisk) {
    PlainDisk();
    std::u16string serial;
    // Three levels are missing here, so the lookup has to climb to data, the nearest folder that
    // exists.
    EXPECT_TRUE(GetVolumeDiskSerial(data + "/not/yet/there", serial, root));
    EXPECT_EQ(serial, u"S3Z9NB0K123456A");
    // An empty or relative path has no existing absolute parent to climb to and is refused.
    EXPECT_FALSE(GetVolumeDiskSerial("", serial, root));
    EXPECT_FALSE(GetVolumeDiskSerial("relative/folder", serial, root));
}

TEST_F(FakeSysfs, MachineKeyFromSerialElseFallback) {
    // The tree is still empty, so no serial is found, yet derivation succeeds with the fallback
    // text.
    EXPECT_EQ(MachineKey({data, root}), kFallbackKey);
    EXPECT_EQ(GetMachineKeyFallbackText().size(), 20u);

    SetMachineKeyFallbackText(u"Another fallback");
    EXPECT_EQ(MachineKey({data, root}), kOtherFallbackKey);
    SetMachineKeyFallbackText(u"");
    EXPECT_EQ(MachineKey({data, root}), kFallbackKey);

    // From here on a serial exists and takes precedence over the fallback text.
    PlainDisk();
    EXPECT_EQ(MachineKey({data, root}), kSerialKey);
    // The data folder is the default folder.
    platform::SetKnownFolderOverride(platform::kFolderEngineData, data);
    EXPECT_EQ(MachineKey({"", root}), kSerialKey);
}

// A configured data folder decides the disk, not the default one. "/proc"
// lies on a file system of its own, which the fake sysfs does not know.
TEST_F(FakeSysfs, ConfiguredDataFolderDecidesTheDisk) {
    PlainDisk();
    struct Case {
        std::string configured, byDefault, key;
    };
    const Case cases[] = {
        {data, "/proc", kSerialKey},
        {"/proc", data, kFallbackKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        platform::SetKnownFolderOverride(platform::kFolderEngineData, c.byDefault);
        // The path goes into the JSON unescaped, which works only while it holds no quote or
        // backslash.
        ASSERT_TRUE(LoadConfiguration("{\"InternalStorageLocation\":\"" + c.configured + "\"}"));
        EXPECT_EQ(MachineKey({"", root}), c.key);
    }
}

TEST(MaskedString, BuildAndWipe) {
    // Each code is the character plus 128, so 'A' (65) is stored as 193. A bare 128 unmasks to
    // zero and ends the text, which is why the 'Z' behind it must not appear.
    const uint16_t codes[] = {'A' + 128, 'b' + 128, '7' + 128, 128, 'Z' + 128};
    std::u16string text = BuildMaskedString(codes);
    EXPECT_EQ(text, u"Ab7");
    const uint16_t empty[] = {128};
    EXPECT_EQ(BuildMaskedString(empty), u"");
    EXPECT_EQ(BuildMaskedString(nullptr), u"");
    WipeString(text);
    EXPECT_TRUE(text.empty());
}

// A sealed text is a 32-byte vector and the ciphertext, two digits per byte. The UTF-16 bytes are
// padded with 1 to 32 zeros to whole 32-byte blocks. Fifteen characters are 30 bytes, padded to
// 32, so (32 + 32) * 2 = 128 digits; sixteen fill a block and get another, so (32 + 64) * 2 = 192.
TEST_F(FakeSysfs, TextFormLengthsAndRoundTrip) {
    PlainDisk();
    const MachineKeySource source{data, root};
    struct Case {
        std::u16string text;
        size_t length;
    } cases[] = {
        {u"", 128},
        {u"abcdefghijklmno", 128},                  // 30 bytes, 2 of padding
        {u"abcdefghijklmnop", 192},                 // 32 bytes, a whole block of padding
        {u"abcdefghijklmnopq", 192},
        {u"user@example.com \u00E9\u20AC\u4E2D", 192},
    };
    for (const auto& c : cases) {
        std::u16string sealed, back = u"stale";
        ASSERT_TRUE(EncryptWithMachineKey(c.text, sealed, source));
        EXPECT_EQ(sealed.size(), c.length) << c.length;
        EXPECT_EQ(sealed.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
        ASSERT_TRUE(DecryptWithMachineKey(sealed, back, source));
        EXPECT_EQ(back, c.text);
    }
    std::u16string a, b;
    ASSERT_TRUE(EncryptWithMachineKey(u"token", a, source));
    ASSERT_TRUE(EncryptWithMachineKey(u"token", b, source));
    // The vector is random for each call, so equal texts must not give equal sealed forms.
    EXPECT_NE(a, b);
}

// The text form byte for byte: the vector, then libmcrypt's CBC ciphertext
// of the UTF-16LE bytes and their zero padding under the serial's key.
TEST_F(FakeSysfs, TextFormIsPinned) {
    PlainDisk();
    // Replaces the random vector with the falling bytes 0xF0, 0xEF and so on to 0xD1, which makes
    // the output repeatable. The pattern restarts with each call, so the expected vector holds
    // only if all 32 bytes are requested at once.
    const RandomSource previous = SetRandomSource([](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xF0 - i);
        return true;
    });
    std::u16string sealed;
    const bool ok = EncryptWithMachineKey(u"Zo\u00EB", sealed, {data, root});
    // Restored before the assertion, because a failed ASSERT returns at once and TearDown does not
    // reset the random source.
    SetRandomSource(previous);
    ASSERT_TRUE(ok);

    Bytes vector(32);
    for (size_t i = 0; i < 32; ++i) vector[i] = static_cast<uint8_t>(0xF0 - i);
    // Three UTF-16 units give six bytes, low byte first, and the resize adds 26 zeros to fill the
    // block.
    Bytes plain = {'Z', 0, 'o', 0, 0xEB, 0};
    plain.resize(32, 0);
    const Bytes cipher = mcryptref::Crypt(true, "cbc", FromHex(kSerialKey), vector, plain);
    EXPECT_EQ(UnicodeToUTF8(sealed), BytesToHexStringA(vector.data(), 32) + BytesToHexStringA(cipher.data(), 32));
}

TEST_F(FakeSysfs, TextFormRefusals) {
    PlainDisk();
    const MachineKeySource source{data, root};
    std::u16string sealed;
    ASSERT_TRUE(EncryptWithMachineKey(u"hello", sealed, source));
    ASSERT_EQ(sealed.size(), 128u);
    std::u16string out = u"stale";
    EXPECT_FALSE(DecryptWithMachineKey(sealed.substr(0, 64), out, source));  // a vector and nothing more
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(DecryptWithMachineKey(sealed.substr(0, 127), out, source));
    EXPECT_FALSE(DecryptWithMachineKey(sealed + u"0", out, source));
    EXPECT_FALSE(DecryptWithMachineKey(sealed + u"00", out, source));  // 65 bytes: not whole blocks
    EXPECT_FALSE(DecryptWithMachineKey(u"", out, source));
    // The untouched text still opens, so the refusals above come from the changes made to it.
    EXPECT_TRUE(DecryptWithMachineKey(sealed, out, source));
    EXPECT_EQ(out, u"hello");

    // A zero code unit would end the text read back: no text form for it.
    sealed = u"stale";
    // The explicit length carries the zero into the view; built from the pointer alone it would
    // end after "hel".
    EXPECT_FALSE(EncryptWithMachineKey(std::u16string_view(u"hel\0lo", 6), sealed, source));
    EXPECT_TRUE(sealed.empty());
    EXPECT_FALSE(EncryptWithMachineKey(std::u16string_view(u"\0", 1), sealed, source));
    // The refused calls left sealed empty, and the loop below needs a valid text of 128 digits to
    // damage.
    ASSERT_TRUE(EncryptWithMachineKey(u"hello", sealed, source));

    // Characters that are not hexadecimal digits, even where the lenient hex
    // reader would give the same bytes ("0x" for "00", "F " for "0F").
    for (const auto& [at, c] : std::vector<std::pair<size_t, char16_t>>{{0, u'x'}, {64, u' '}, {127, u'G'}, {100, u'-'}}) {
        std::u16string damaged = sealed;
        damaged[at] = c;
        out = u"stale";
        EXPECT_FALSE(DecryptWithMachineKey(damaged, out, source)) << at;
        EXPECT_TRUE(out.empty());
    }
}

// The plaintext must be the text and its zero padding: ciphertext under
// another key, or damaged ciphertext, decrypts to other bytes and is refused
// instead of giving garbage.
TEST_F(FakeSysfs, TextFormPaddingIsChecked) {
    PlainDisk();
    const MachineKeySource source{data, root};
    std::u16string sealed;
    ASSERT_TRUE(EncryptWithMachineKey(u"account@example.com", sealed, source));
    // Nineteen characters are 38 bytes, padded to 64. Digits 0 to 63 hold the vector, 64 to 127
    // the first block and 128 to 191 the last one, which carries the 26 padding zeros.
    ASSERT_EQ(sealed.size(), 192u);
    std::u16string out = u"stale";
    // Under the fallback text's key (no disk serial) every block is other bytes.
    EXPECT_FALSE(DecryptWithMachineKey(sealed, out, {data, root + "/absent"}));
    EXPECT_TRUE(out.empty());
    // Damage in the last block changes the padding's bytes.
    for (const size_t at : {128u, 150u, 191u}) {
        std::u16string damaged = sealed;
        // The new digit always differs and is still hexadecimal, so the refusal must come from the
        // padding check and not from the digit check.
        damaged[at] = damaged[at] == u'0' ? u'1' : u'0';
        EXPECT_FALSE(DecryptWithMachineKey(damaged, out, source)) << at;
        EXPECT_TRUE(out.empty()) << at;
    }
    // Sealed by hand: plaintext without any zero, with a nonzero byte after
    // the padding's start, and with 34 zero bytes (more than one block).
    SecretKey key;
    ASSERT_TRUE(DeriveMachineKey(key.bytes, source));
    // Encrypts the bytes as given, without the padding step of EncryptWithMachineKey, so that
    // malformed plaintext can be sealed under the correct key. The extra 32 bytes make room for
    // the vector. Callers pass whole blocks of 32 bytes.
    auto seal = [&](Bytes plain) {
        Bytes sealedBytes(plain.size() + 32);
        EXPECT_TRUE(EncryptBuffer(plain.data(), sealedBytes.data(), static_cast<int>(plain.size()),
                                  static_cast<int>(sealedBytes.size()), key.bytes));
        return UTF8ToUnicode(BytesToHexStringA(sealedBytes.data(), static_cast<int>(sealedBytes.size())));
    };
    Bytes noZero(32, 'a');
    Bytes trailing(32, 0);
    trailing[0] = 'h';
    trailing[31] = 1;
    // "hi" takes four bytes and leaves 60 zeros, more than the 32 that sealing adds at most.
    Bytes tooLong(64, 0);
    tooLong[0] = 'h';
    tooLong[2] = 'i';
    // The well-formed counterpart, "hi" and 28 zeros. That it opens shows the three refusals are
    // due to the padding and not to the way seal builds its text.
    Bytes right(32, 0);
    right[0] = 'h';
    right[2] = 'i';
    for (const Bytes* plain : {&noZero, &trailing, &tooLong}) {
        EXPECT_FALSE(DecryptWithMachineKey(seal(*plain), out, source));
        EXPECT_TRUE(out.empty());
    }
    ASSERT_TRUE(DecryptWithMachineKey(seal(right), out, source));
    EXPECT_EQ(out, u"hi");
}
