/*
 * Checks sealing and opening of stored secrets, the key file they depend on, hex coding, the
 * password key, the access-code rule and the machine fingerprint. Most tests that need files work
 * in a TempFolder and pass explicit paths; the default-key test redirects environment variables
 * instead. protect makes a missing key file and unprotect only reads one, so a text must be sealed
 * before it can be opened with the same path. Refusals come back as nullopt or an empty string,
 * which the tables compare directly.
 */
#include "secret.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "temp_folder.h"

namespace {

using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_bytes;

// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
// compares directly with values such as 0600. A failed stat is recorded but doesn't stop the
// caller.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(Hex, EncodeAndDecode) {
    const std::vector<std::uint8_t> two = {0x00, 0xAB};
    EXPECT_EQ(protocol::hex_encode(two), "00ab");
    EXPECT_EQ(protocol::hex_encode(std::vector<std::uint8_t>{}), "");
    // 0xff is negative where char is signed, so this row shows that the text overload doesn't
    // sign-extend a byte before turning it into digits.
    EXPECT_EQ(protocol::hex_encode(std::string_view("\x01\xff", 2)), "01ff");
    struct Case {
        std::string_view text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    // Decoding is all or nothing: an odd number of digits or one foreign character, even a space
    // at either end, gives nullopt. Empty text is valid and gives zero bytes, which is not the
    // same as nullopt.
    const Case cases[] = {
        {"", std::vector<std::uint8_t>{}},
        {"00ab", std::vector<std::uint8_t>{0x00, 0xab}},
        {"00AB", std::vector<std::uint8_t>{0x00, 0xab}},
        {"fF10", std::vector<std::uint8_t>{0xff, 0x10}},
        {"abc", std::nullopt},
        {"zz", std::nullopt},
        {"0g", std::nullopt},
        {"0 ", std::nullopt},
        {" 00", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::hex_decode(c.text), c.bytes) << c.text;
}

TEST(StoredSecret, RoundTripAndTheKeyFile) {
    TempFolder folder;
    const auto key_file = folder / "share" / "varnholt" / "user.key";
    // The explicit length 10 keeps the NUL and the six letters after it; built from a plain C
    // string, the text would end at "nul".
    for (std::string text : {std::string(""), std::string("hunter2"), std::string("p\xc3\xa4ss \xe2\x9c\x93"),
                             std::string(10000, 'k'), std::string("nul\0inside", 10)}) {
        auto stored = secret::protect(text, key_file);
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->starts_with("dpapi:"));
        // Six prefix characters, then two hex digits for each byte: one version byte, a 24-byte
        // nonce, the text and a 16-byte tag. For "hunter2" that is 6 + 2 * (1 + 24 + 7 + 16) = 102
        // characters.
        EXPECT_EQ(stored->size(), 6 + 2 * (1 + 24 + text.size() + 16));
        EXPECT_EQ(stored->find_first_not_of("0123456789abcdef", 6), std::string::npos);
        EXPECT_EQ(secret::unprotect(*stored, key_file), text);
        // Upper-case digits are read as well.
        std::string upper = *stored;
        // Starts after the prefix, because only the digits may change case; an upper-case prefix
        // is refused, as a later table shows.
        for (std::size_t i = 6; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
        EXPECT_EQ(secret::unprotect(upper, key_file), text);
        // A fresh nonce each time.
        EXPECT_NE(secret::protect(text, key_file), stored);
    }
    // The key file and both folders above it were made by the first protect call. All three must
    // be open to their owner alone, since whoever can read the key can open the secrets.
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(key_file.parent_path().parent_path()), 0700u);
}

TEST(StoredSecret, DefaultKeyLivesInTheUserDataFolder) {
    TempFolder folder;
    {
        ScopedEnv data("XDG_DATA_HOME", (folder / "xdg").string());
        EXPECT_EQ(platform::user_key_path(), folder / "xdg" / "varnholt" / "user.key");
        auto stored = secret::protect("abc");
        ASSERT_TRUE(stored);
        EXPECT_EQ(secret::unprotect(*stored), "abc");
        EXPECT_TRUE(std::filesystem::exists(folder / "xdg" / "varnholt" / "user.key"));
    }
    // Without XDG_DATA_HOME the path falls back to .local/share under HOME. With HOME gone as
    // well, the path is empty and protect gives up instead of choosing some other place for the
    // key.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", (folder / "home").string());
    EXPECT_EQ(platform::user_key_path(), folder / "home" / ".local" / "share" / "varnholt" / "user.key");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(platform::user_key_path(), std::filesystem::path());
    EXPECT_EQ(secret::protect("abc"), std::nullopt);
}

TEST(StoredSecret, WhatIsNeverOpened) {
    TempFolder folder;
    const auto key_file = folder / "user.key";
    const auto other_key = folder / "other" / "user.key";
    const std::string stored = secret::protect("hunter2", key_file).value();
    std::string flipped_tag = stored;
    // Picking between two digits guarantees a change whatever the random tag ends in: '0' becomes
    // '1' and anything else becomes '0'.
    flipped_tag.back() = flipped_tag.back() == '0' ? '1' : '0';
    std::string flipped_nonce = stored;
    // Index 10 lies in the nonce: 0 to 5 are the prefix, 6 and 7 the version byte, and the nonce's
    // 48 digits start at 8. By the same count, index 7 below turns version 01 into 02.
    flipped_nonce[10] = flipped_nonce[10] == '0' ? '1' : '0';
    std::string other_version = stored;
    other_version[7] = '2';
    struct Case {
        std::string name;
        std::string stored;
        std::filesystem::path key;
    };
    // Neighbouring rows fail at different steps. "odd length" loses one digit and isn't valid hex,
    // while "cut short" loses a whole byte, still decodes and must be caught by the tag. "too
    // short for a tag" decodes to 1 + 23 = 24 bytes, below the 41 that even an empty text takes.
    const Case cases[] = {
        {"plain password", "hunter2", key_file},
        {"prefix only", "dpapi:", key_file},
        {"short", "dpap", key_file},
        {"upper-case prefix", "DPAPI:" + stored.substr(6), key_file},
        {"odd length", stored.substr(0, stored.size() - 1), key_file},
        {"not hex", "dpapi:zz", key_file},
        {"not hex inside", stored.substr(0, 20) + "xy" + stored.substr(22), key_file},
        {"damaged tag", flipped_tag, key_file},
        {"damaged nonce", flipped_nonce, key_file},
        {"another version", other_version, key_file},
        {"cut short", stored.substr(0, stored.size() - 2), key_file},
        {"too short for a tag", "dpapi:01" + std::string(46, '0'), key_file},
        {"another user's key", stored, other_key},
        {"no key", stored, folder / "none" / "user.key"},
    };
    // Has to run before the loop: it creates the second key, so that row is refused for a wrong
    // key and not for a missing file.
    ASSERT_TRUE(secret::protect("x", other_key));
    for (const Case& c : cases) EXPECT_EQ(secret::unprotect(c.stored, c.key), std::nullopt) << c.name;
    // Opening never makes a key.
    EXPECT_FALSE(std::filesystem::exists(folder / "none"));
    // Bytes that aren't UTF-8 are not handed out as text.
    auto not_text = secret::protect("\xff\xfe", key_file);
    // Sealing accepts any bytes; the UTF-8 check happens on opening, so a caller learns of
    // unsuitable text only when reading it back.
    ASSERT_TRUE(not_text);
    EXPECT_EQ(secret::unprotect(*not_text, key_file), std::nullopt);
}

TEST(StoredSecret, ADamagedKeyFileIsLeftAlone) {
    TempFolder folder;
    const auto key_file = folder / "user.key";
    // Lengths 31 and 33 sit on either side of the one accepted size, 32. A key of the wrong size
    // is refused, not replaced, because a new key could not open what was sealed with the old one.
    write_bytes(key_file, std::string(31, 'k'));
    EXPECT_EQ(secret::protect("abc", key_file), std::nullopt);
    EXPECT_EQ(read_bytes(key_file), std::string(31, 'k'));
    write_bytes(key_file, std::string(33, 'k'));
    EXPECT_EQ(secret::protect("abc", key_file), std::nullopt);
    write_bytes(key_file, std::string(32, 'k'));
    EXPECT_TRUE(secret::protect("abc", key_file));
}

TEST(StoredSecret, FirstUseFromManyThreadsMakesOneKey) {
    TempFolder folder;
    const auto key_file = folder / "fresh" / "user.key";
    // Sized before the threads start, so each writes its own element without a lock and nothing
    // reallocates under them; the joins must come before the reads.
    std::vector<std::optional<std::string>> stored(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stored.size(); ++i)
        threads.emplace_back([&, i] { stored[i] = secret::protect(std::to_string(i), key_file); });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        ASSERT_TRUE(stored[i]);
        // Had two threads sealed with different keys, only the texts matching the key left on disk
        // would open.
        EXPECT_EQ(secret::unprotect(*stored[i], key_file), std::to_string(i));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(key_file.parent_path()))
        names.push_back(entry.path().filename());
    // Also shows that the race leaves no temporary or second file beside the key.
    EXPECT_EQ(names, std::vector<std::string>{"user.key"});
}

TEST(PasswordKey, KnownAnswers) {
    // Worked out independently with Python's hashlib.
    struct Case {
        std::string_view id, password, key;
    };
    // The first two rows share a password but not an id, so their different results show that the
    // id goes into the key. An empty password still yields one.
    const Case cases[] = {
        {"123456789", "hunter2", "028df4d4fa7a78eeb3b573d2497049256ce00c84749d6785db6ccba0e118b4f2"},
        {"987654321", "hunter2", "dc24bf4d911b0c70a82f6faeb60970b30d3057d61d671e392caf3af7040952c2"},
        {"123456789", "", "25335ccef111cf84bafbde0d3f380579612fffccccf7a8a60bb225e8a7db9647"},
        {"123456789", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93", "b52cee3073ca6bbab8da40365f7722713637996be7de82f99b3495620b2b7506"},
    };
    for (const Case& c : cases) EXPECT_EQ(secret::password_key(c.id, c.password), c.key) << c.id << " " << c.password;
}

TEST(AccessCode, Table) {
    struct Case {
        std::string_view text;
        bool code;
    };
    // The rule is exactly six ASCII digits once surrounding white space is trimmed, including the
    // no-break and ideographic spaces. Six Arabic-Indic digits are refused, and so is a sign that
    // brings the length to six. The split literal keeps the \xa0 escape from swallowing the digits
    // after it.
    const Case cases[] = {
        {"123456", true},        {"  123456 \t\n", true}, {"\xc2\xa0" "123456\xe3\x80\x80", true},
        {"12345", false},        {"1234567", false},      {"12345a", false},
        {"123 456", false},      {"", false},             {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false},
        {"+12345", false},
    };
    for (const Case& c : cases) EXPECT_EQ(secret::is_access_code(c.text), c.code) << c.text;
}

TEST(MachineFingerprint, FromTheFirstMachineId) {
    TempFolder folder;
    const auto first = folder / "etc-machine-id";
    const auto second = folder / "dbus-machine-id";
    // Order matters: the first file with a usable id decides, and the second counts only while the
    // first is missing or blank.
    const std::vector<std::filesystem::path> files = {first, second};
    const std::string guid_print = "0d5abfdf18d156c8b6d2dcb576aaa3b185592b6c3ba6012b14f1b613e876195d";
    const std::string abc_print = "05c63de062f56d36375b71ef17d59c26105e89c87fbf59b968289a01f03fed25";

    EXPECT_EQ(secret::machine_fingerprint(files), "");  // no machine id at all
    write_bytes(second, "abc");
    EXPECT_EQ(secret::machine_fingerprint(files), abc_print);
    write_bytes(first, " \n");
    EXPECT_EQ(secret::machine_fingerprint(files), abc_print);  // a blank one counts as none
    write_bytes(first, "  4c4c4544-0042-3510-8052-b4c04f4e4d32\n");
    EXPECT_EQ(secret::machine_fingerprint(files), guid_print);
    write_bytes(first, "\xff\xfe");
    // Leaves the unreadable file as the only candidate, so the empty result can't be confused with
    // a fallback to the second one.
    std::filesystem::remove(second);
    EXPECT_EQ(secret::machine_fingerprint(files), "");  // not text
}

TEST(MachineFingerprint, DeviceAuthCopiesTheIdentity) {
    protocol::Config config;
    config.device_id = "123456789";
    config.device_secret = "s3cr3t";
    protocol::DeviceAuth auth = config.device_auth();
    EXPECT_EQ(auth.device_id, "123456789");
    EXPECT_EQ(auth.device_secret, "s3cr3t");
    // Compared with a live call because the value depends on the machine running the test; the
    // next line also allows for a machine that has no id.
    EXPECT_EQ(auth.fingerprint, secret::machine_fingerprint());
    EXPECT_TRUE(auth.fingerprint.empty() || auth.fingerprint.size() == 64);
}

}  // namespace
